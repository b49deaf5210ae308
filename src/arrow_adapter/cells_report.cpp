// The report's sums of a group (cells_shared.hpp, GroupReport in cells_flow.hpp): per cell
// from its count, base weight sums and final figure; per target category of every margin
// from its cells; and, for the rows of cells that carry no target category in a margin,
// row by row, their own categories in order of their first row.
#include <limits>
#include <map>

#include "arrow_adapter/cells_shared.hpp"

namespace quelm::adapter::cells {

void report_group(const RowSet& rows, const GroupRun& run, const RowInputs& inputs, const uint32_t* ids,
                  const double* weights, GroupReport& out) {
  // Per cell: its respondents, base weights and final weights. A cell's rows either all
  // carry the weight `figure` (uniform cells: without base weights, or with caps, where a
  // cell holds one base weight) or their base weight times it.
  const CellSums& raw = run.sums;
  const size_t m = raw.count.size();
  const bool has_base = inputs.base.has_value();
  std::vector<CategorySums> cells(m);
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (size_t c = 0; c < m; ++c) {
    const double f = run.figure[c];
    const double count = raw.count[c];
    CategorySums& sums = cells[c];
    sums.rows = count;
    sums.base = raw.base_sum[c];
    double low, high;
    double adjustment;  // weight / base weight of the cell's rows
    if (run.times_base) {
      sums.weight = raw.base_sum[c] * f;
      out.weight_square += raw.base_square[c] * (f * f);
      low = raw.base_min[c] * f;
      high = raw.base_max[c] * f;
      adjustment = f;
    } else {
      sums.weight = count * f;
      out.weight_square += count * (f * f);
      low = f;
      high = f;
      adjustment = f / raw.base_min[c];
    }
    if (has_base) {
      out.adjustment_sum += count * adjustment;
      out.adjustment_square += count * (adjustment * adjustment);
    }
    if (low < lo) lo = low;
    if (high > hi) hi = high;
    if (!run.at_cap.empty()) {
      if (run.at_cap[c] == 1) out.at_min_cap += count;
      if (run.at_cap[c] == 2) out.at_max_cap += count;
    }
    out.raked.rows += sums.rows;
    out.raked.base += sums.base;
    out.raked.weight += sums.weight;
  }
  out.left_null = run.left_null;
  out.left_zero = run.left_zero;
  out.rows = out.raked.rows + out.left_null + out.left_zero;
  if (lo <= hi) {
    out.weight_min = lo;
    out.weight_max = hi;
  }
  out.trace = run.trace;
  if (run.scheme == nullptr) return;

  const MatchedScheme& scheme = *run.scheme;
  out.margins.resize(scheme.margins.size());
  for (size_t j = 0; j < scheme.margins.size(); ++j) {
    const MatchedMargin& mm = scheme.margins[j];
    const std::vector<uint32_t>& category = run.categories[j];
    MarginReport& margin = out.margins[j];
    margin.targets.resize(mm.shares.size());
    margin.target_shares = mm.proportions;
    std::vector<uint8_t> other(m, 0);
    bool any_other = false;
    for (size_t c = 0; c < m; ++c) {
      if (category[c] < mm.shares.size()) {
        CategorySums& sums = margin.targets[category[c]];
        sums.rows += cells[c].rows;
        sums.base += cells[c].base;
        sums.weight += cells[c].weight;
      } else {
        other[c] = 1;
        any_other = true;
      }
    }
    if (!any_other) continue;
    // The rows of cells without a category: their own categories, row by row.
    std::map<std::vector<uint32_t>, size_t> seen;
    std::vector<uint32_t> tuple(mm.columns.size());
    const RowKeys keys(scheme);
    rows([&](int64_t r) {
      const uint32_t cell = run.key_cell.empty() ? ids[r] : run.key_cell[keys.of(r)];
      if (cell >= kZeroRow || other[cell] == 0) return;
      for (size_t k = 0; k < mm.columns.size(); ++k) tuple[k] = category_at(scheme.columns[mm.columns[k]], r);
      auto [it, inserted] = seen.try_emplace(tuple, margin.others.size());
      if (inserted) {
        std::optional<std::string> label = std::string();
        for (size_t k = 0; k < tuple.size() && label; ++k) {
          if (tuple[k] == kNone) {
            label.reset();
            break;
          }
          if (k > 0) *label += " x ";
          *label += category_text(*scheme.columns[mm.columns[k]].coded, tuple[k]);
        }
        margin.others.emplace_back(std::move(label), CategorySums{});
      }
      const double f = inputs.count_at(r);
      CategorySums& sums = margin.others[it->second].second;
      sums.rows += f;
      sums.base += f * inputs.base_at(r);
      sums.weight += f * weights[r];
    });
  }
}

}  // namespace quelm::adapter::cells
