// The report's sums of a group (cells_shared.hpp, GroupReport in cells_flow.hpp): per cell
// from its count, base weight sums and final figure; per target category of every margin
// from its cells; and, for the rows of cells that carry no target category in a margin,
// row by row, their own categories in order of their first row.
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "arrow_adapter/cells_shared.hpp"

namespace quelm::adapter::cells {

namespace {

// Cells up to this many are summed in a thread's own buffers.
constexpr size_t kScratchCells = size_t{1} << 12;

// The figures of a group on a scale of its own that come from its rows' final weights, as
// a cell's base weights may span more than the doubles hold once squared or scaled: the
// smallest and largest weight, the sum of squared weights (as it is: it overflows only when
// it exceeds the largest double) and the sums of the adjustments (final weight / base
// weight) and of their squares, both x 2^-a for the a that brings the largest adjustment
// into [0.5, 1) (only their ratio is read); returns the Kish efficiency of the weights in
// percent.
double wide_sums(const RowSet& rows, const GroupRun& run, const RowInputs& inputs, const uint32_t* id,
                 const double* weights, GroupReport& out) {
  const bool has_base = inputs.base.has_value();
  const int j = run.shifts.count;
  std::optional<RowKeys> keys;
  if (!run.key_cell.empty()) keys.emplace(*run.scheme);
  auto raked = [&](auto&& f) {
    rows.indexed([&](size_t i, int64_t r) {
      const uint32_t cell = keys ? run.key_cell[keys->of(r)] : id[i];
      if (cell < kZeroRow) f(r);
    });
  };
  // The extreme weights, and the exponent of the largest adjustment, which itself may lie
  // beyond the doubles.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  int a = std::numeric_limits<int>::min();
  raked([&](int64_t r) {
    const double w = weights[r];
    lo = w < lo ? w : lo;
    hi = w > hi ? w : hi;
    if (!has_base) return;
    int ew = 0, eb = 0, eq = 0;
    const double mw = std::frexp(w, &ew);
    const double mb = std::frexp(inputs.base_at(r), &eb);
    (void)std::frexp(mw / mb, &eq);
    if (mw > 0.0 && ew - eb + eq > a) a = ew - eb + eq;
  });
  if (lo <= hi) {
    out.weight_min = lo;
    out.weight_max = hi;
  }
  if (a == std::numeric_limits<int>::min()) a = 0;
  int e = 0;
  if (std::isfinite(hi) && hi > 0.0) (void)std::frexp(hi, &e);
  double n = 0.0, sum = 0.0, square = 0.0, adjustment_sum = 0.0, adjustment_square = 0.0;
  raked([&](int64_t r) {
    const double c = std::ldexp(inputs.count_at(r), -j);
    const double w = std::ldexp(weights[r], -e);
    n += c;
    sum += c * w;
    square += c * (w * w);
    if (has_base) {
      const double adjustment = scaled_quotient(weights[r], inputs.base_at(r), -a);
      adjustment_sum += scaled_product(c, adjustment, j);
      adjustment_square += scaled_product(c, adjustment * adjustment, j);
    }
  });
  out.weight_square = std::ldexp(square, j + 2 * e);
  if (has_base) {
    out.adjustment_sum = adjustment_sum;
    out.adjustment_square = adjustment_square;
  }
  return square == 0.0 ? 0.0 : (sum * sum) / (square * n) * 100.0;
}

}  // namespace

std::optional<double> report_group(const RowSet& rows, const GroupRun& run, const RowInputs& inputs,
                                   const uint32_t* id, const double* weights, GroupReport& out) {
  // Per cell: its respondents, base weights and final weights. A cell's rows either all
  // carry the weight `figure` (uniform cells: without base weights, or with caps, where a
  // cell holds one base weight) or their base weight times it. The cell sums are on the
  // group's scale and the figures x 2^figure_exponent (GroupRun): on scale 1 they are taken
  // as they are, otherwise each product on its operands' mantissas (the same bits whenever
  // the plain product is a normal double), so that no figure overflows or underflows
  // before the sum it is part of does.
  const CellSums& raw = run.sums;
  const size_t m = raw.count.size();
  const bool has_base = inputs.base.has_value();
  // Up to kScratchCells cells, the thread's own buffer, refilled for every group (a call
  // may report many thousands); more, a vector of the group's own.
  thread_local std::vector<CategorySums> scratch_sums;
  std::vector<CategorySums> own_sums;
  std::vector<CategorySums>& cells = m <= kScratchCells ? scratch_sums : own_sums;
  cells.assign(m, CategorySums{});
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  const int j = run.shifts.count;
  const int k = run.shifts.base;
  const bool plain = j == 0 && k == 0 && run.figure_exponent.empty();
  // The group's sums are taken in locals (in cell order, as they would be in `out`) and
  // stored once at the end.
  double weight_square = out.weight_square;
  double adjustment_sum = out.adjustment_sum;
  double adjustment_square = out.adjustment_square;
  double at_min_cap = out.at_min_cap;
  double at_max_cap = out.at_max_cap;
  CategorySums raked = out.raked;
  for (size_t c = 0; c < m; ++c) {
    const double f = run.figure[c];
    const int s = plain ? 0 : run.figure_exponent[c];
    const double count = raw.count[c];
    CategorySums& sums = cells[c];
    sums.rows = plain ? count : std::ldexp(count, j);
    sums.base = plain ? raw.base_sum[c] : std::ldexp(raw.base_sum[c], j + k);
    double low, high;
    if (plain) {
      if (run.times_base) {
        sums.weight = raw.base_sum[c] * f;
        weight_square += raw.base_square[c] * (f * f);
        low = raw.base_min[c] * f;
        high = raw.base_max[c] * f;
      } else {
        sums.weight = count * f;
        weight_square += count * (f * f);
        low = f;
        high = f;
      }
      if (has_base) {
        // weight / base weight of the cell's rows
        const double adjustment = run.times_base ? f : f / raw.base_min[c];
        adjustment_sum += count * adjustment;
        adjustment_square += count * (adjustment * adjustment);
      }
    } else if (run.times_base) {
      // The squares and the adjustments come from the rows below.
      sums.weight = scaled_product(raw.base_sum[c], f, j + k + s);
      low = scaled_product(raw.base_min[c], f, k + s);
      high = scaled_product(raw.base_max[c], f, k + s);
    } else {
      sums.weight = scaled_product(count, f, j + s);
      low = std::ldexp(f, s);
      high = low;
    }
    if (low < lo) lo = low;
    if (high > hi) hi = high;
    if (!run.at_cap.empty()) {
      if (run.at_cap[c] == 1) at_min_cap += sums.rows;
      if (run.at_cap[c] == 2) at_max_cap += sums.rows;
    }
    raked.rows += sums.rows;
    raked.base += sums.base;
    raked.weight += sums.weight;
  }
  out.weight_square = weight_square;
  out.adjustment_sum = adjustment_sum;
  out.adjustment_square = adjustment_square;
  out.at_min_cap = at_min_cap;
  out.at_max_cap = at_max_cap;
  out.raked = raked;
  out.left_null = run.left_null;
  out.left_zero = run.left_zero;
  out.rows = out.raked.rows + out.left_null + out.left_zero;
  if (lo <= hi) {
    out.weight_min = lo;
    out.weight_max = hi;
  }
  std::optional<double> efficiency;
  if (!plain && m > 0) efficiency = wide_sums(rows, run, inputs, id, weights, out);
  if (run.scheme == nullptr) return efficiency;

  const MatchedScheme& scheme = *run.scheme;
  out.margins.resize(scheme.margins.size());
  size_t targets = 0;
  for (const MatchedMargin& mm : scheme.margins) targets += mm.shares.size();
  out.target_sums.assign(targets, CategorySums{});
  targets = 0;
  for (size_t j = 0; j < scheme.margins.size(); ++j) {
    const size_t count = scheme.margins[j].shares.size();
    out.margins[j].targets = std::span(out.target_sums).subspan(targets, count);
    out.margins[j].target_shares = scheme.margins[j].kept_proportions;
    targets += count;
  }
  for (size_t j = 0; j < scheme.margins.size(); ++j) {
    const MatchedMargin& mm = scheme.margins[j];
    const std::vector<uint32_t>& category = run.categories[j];
    MarginReport& margin = out.margins[j];
    thread_local std::vector<uint8_t> scratch_other;
    std::vector<uint8_t> own_other;
    std::vector<uint8_t>& other = m <= kScratchCells ? scratch_other : own_other;
    other.assign(m, 0);
    bool any_other = false;
    const uint32_t* cat = category.data();
    const size_t n_targets = mm.shares.size();
    CategorySums* targets = margin.targets.data();
    const CategorySums* cell = cells.data();
    uint8_t* is_other = other.data();
    for (size_t c = 0; c < m; ++c) {
      if (cat[c] < n_targets) {
        CategorySums& sums = targets[cat[c]];
        sums.rows += cell[c].rows;
        sums.base += cell[c].base;
        sums.weight += cell[c].weight;
      } else {
        is_other[c] = 1;
        any_other = true;
      }
    }
    if (!any_other) continue;
    // The rows of cells without a category: their own categories, row by row.
    std::map<std::vector<uint32_t>, size_t> seen;
    std::vector<uint32_t> tuple(mm.columns.size());
    const RowKeys keys(scheme);
    rows.indexed([&](size_t i, int64_t r) {
      const uint32_t cell = run.key_cell.empty() ? id[i] : run.key_cell[keys.of(r)];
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
  return efficiency;
}

}  // namespace quelm::adapter::cells
