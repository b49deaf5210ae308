// A scheme of quelm.rake matched against the coded columns (cells_shared.hpp): every key of
// every margin matched to a category of its column by the rule the engine functions use
// (key_code, rules.hpp; a key of the wrong kind for its column fails the call, while a
// key that no row carries, text or integer, names a category without rows), the target category
// of each tuple of category indices, the cell states of each column (the categories that
// some key names, and one state for all the rest), the row mask of the scheme's columns,
// and the category of each cell of a group in every margin.
#include <algorithm>
#include <unordered_map>

#include "arrow_adapter/cells_shared.hpp"
#include "arrow_adapter/rules.hpp"

namespace quelm::adapter::cells {

namespace {

// The category index of a code of a column (kNone: no row has it); `lookup` is built on
// the first call.
uint32_t category_of_code(const CodedColumn& column, int64_t code, std::unordered_map<int64_t, uint32_t>& lookup) {
  if (lookup.empty()) {
    for (size_t c = 0; c < column.codes.size(); ++c) lookup.emplace(column.codes[c], static_cast<uint32_t>(c));
  }
  auto it = lookup.find(code);
  return it == lookup.end() ? kNone : it->second;
}

}  // namespace

Result<MatchedScheme> match_scheme(const arrow::RecordBatch& batch, const MarginScheme& scheme,
                                   const CodedColumns& coded, bool drop_nulls) {
  MatchedScheme out;
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> position;
  std::vector<std::unordered_map<int64_t, uint32_t>> lookups;
  std::vector<std::vector<uint8_t>> relevant;
  for (const MarginTargets& margin : scheme) {
    MatchedMargin mm;
    for (const std::string& name : margin.columns) {
      auto [it, inserted] = position.try_emplace(name, names.size());
      if (inserted) {
        names.push_back(name);
        SchemeColumn sc;
        sc.coded = &coded.at(name);
        sc.validity = arrow::validity_of(*batch.columns[static_cast<size_t>(batch.schema->find(name))]);
        out.columns.push_back(std::move(sc));
        lookups.emplace_back();
        relevant.emplace_back(out.columns.back().coded->codes.size(), 0);
      }
      mm.columns.push_back(it->second);
    }
    const size_t width = mm.columns.size();
    const size_t categories = margin.shares.size();
    // The category index of every key of every component: each distinct key of the
    // component once, known by its position among them. The keys are matched in the order
    // of this hash map, as the engine functions match a column's keys, so that of several
    // keys that name no category the same one is reported.
    std::vector<std::vector<uint32_t>> index_of(categories, std::vector<uint32_t>(width, kNone));
    for (size_t j = 0; j < width; ++j) {
      const std::string& name = margin.columns[j];
      const size_t col = mm.columns[j];
      const CodedColumn& column = *out.columns[col].coded;
      std::unordered_map<TargetKey, uint32_t, TargetKeyHash> key_position;
      for (const auto& entry : margin.shares) {
        key_position.try_emplace(entry.first[j], static_cast<uint32_t>(key_position.size()));
      }
      std::vector<uint32_t> index_of_key(key_position.size(), kNone);
      for (const auto& [key, k] : key_position) {
        // A text key that no row of a text column carries names a category without rows,
        // as an integer key does: whether a category with a share but no raked row is
        // an error is decided per group once the rows are raked (the Python layer does).
        const Labels* labels = column.text_labels();
        if (labels != nullptr && !key.is_int() && labels->find(key.as_text()) < 0) continue;
        const int64_t code = QUELM_TRY(key_code(key, name, labels));
        index_of_key[k] = category_of_code(column, code, lookups[col]);
      }
      for (size_t p = 0; p < categories; ++p) {
        const uint32_t ci = index_of_key[key_position.at(margin.shares[p].first[j])];
        index_of[p][j] = ci;
        if (ci != kNone) relevant[col][ci] = 1;
      }
    }
    mm.shares.reserve(categories);
    for (const auto& entry : margin.shares) mm.shares.push_back(entry.second);
    const double divisor = engine::share_divisor(margin.shares);
    for (double share : mm.shares) mm.proportions.push_back(engine::as_proportion(share, divisor));
    if (width == 1) {
      mm.single.assign(out.columns[mm.columns[0]].coded->codes.size() + 1, kNone);
      for (size_t p = 0; p < categories; ++p) {
        if (index_of[p][0] != kNone) mm.single[index_of[p][0]] = static_cast<uint32_t>(p);
      }
    } else {
      for (size_t p = 0; p < categories; ++p) {
        bool carried = true;
        for (uint32_t ci : index_of[p]) carried = carried && ci != kNone;
        if (carried) mm.crossed.emplace(index_of[p], static_cast<uint32_t>(p));
      }
    }
    out.margins.push_back(std::move(mm));
  }
  // Categories that no key names share one state with the rows without a category.
  for (size_t c = 0; c < out.columns.size(); ++c) {
    SchemeColumn& sc = out.columns[c];
    const size_t k = sc.coded->codes.size();
    uint32_t next = 0;
    sc.state.assign(k + 1, 0);
    for (size_t ci = 0; ci < k; ++ci) {
      if (relevant[c][ci] != 0) sc.state[ci] = next++;
    }
    for (size_t ci = 0; ci <= k; ++ci) {
      if (ci == k || relevant[c][ci] == 0) sc.state[ci] = next;
    }
    sc.states = next + 1;
  }
  // A row's key: its states in the columns as one mixed-radix number, the first column
  // varying fastest.
  uint64_t stride = 1;
  for (SchemeColumn& sc : out.columns) {
    sc.key_part.resize(sc.state.size());
    for (size_t ci = 0; ci < sc.state.size(); ++ci) sc.key_part[ci] = static_cast<uint32_t>(sc.state[ci] * stride);
    stride = stride > kDirectSlots ? stride : stride * sc.states;
  }
  if (stride <= kKeyCategorySlots) {
    // A key's state in each column, and a category index of each state but the last (the
    // last stands for a null or a category that no key names: no target category).
    const size_t width = out.columns.size();
    std::vector<std::vector<uint32_t>> index_of_state(width);
    for (size_t c = 0; c < width; ++c) {
      const SchemeColumn& sc = out.columns[c];
      index_of_state[c].assign(sc.states, kNone);
      for (size_t ci = 0; ci + 1 < sc.state.size(); ++ci) {
        if (sc.state[ci] + 1 < sc.states) index_of_state[c][sc.state[ci]] = static_cast<uint32_t>(ci);
      }
    }
    out.key_category.assign(out.margins.size(), std::vector<uint32_t>(static_cast<size_t>(stride), kNone));
    std::vector<uint32_t> index(width);
    std::vector<uint32_t> tuple;
    for (size_t key = 0; key < stride; ++key) {
      size_t rest = key;
      for (size_t c = 0; c < width; ++c) {
        index[c] = index_of_state[c][rest % out.columns[c].states];
        rest /= out.columns[c].states;
      }
      for (size_t j = 0; j < out.margins.size(); ++j) {
        const MatchedMargin& mm = out.margins[j];
        tuple.clear();
        for (size_t col : mm.columns) tuple.push_back(index[col]);
        if (std::find(tuple.begin(), tuple.end(), kNone) != tuple.end()) continue;
        if (mm.columns.size() == 1) {
          out.key_category[j][key] = mm.single[tuple[0]];
        } else if (auto it = mm.crossed.find(tuple); it != mm.crossed.end()) {
          out.key_category[j][key] = it->second;
        }
      }
    }
  }
  out.mask = QUELM_TRY(mask_if_needed(batch, names, drop_nulls));
  return out;
}

std::vector<uint32_t> cell_categories(const MatchedScheme& scheme, size_t margin, std::span<const int64_t> first_rows) {
  const MatchedMargin& mm = scheme.margins[margin];
  std::vector<uint32_t> category(first_rows.size(), kNone);
  std::vector<uint32_t> tuple(mm.columns.size());
  for (size_t cell = 0; cell < first_rows.size(); ++cell) {
    const int64_t r = first_rows[cell];
    bool carried = true;
    for (size_t k = 0; k < mm.columns.size(); ++k) {
      tuple[k] = category_at(scheme.columns[mm.columns[k]], r);
      if (tuple[k] == kNone) carried = false;
    }
    if (!carried) continue;
    if (mm.columns.size() == 1) {
      category[cell] = mm.single[tuple[0]];
    } else {
      auto it = mm.crossed.find(tuple);
      if (it != mm.crossed.end()) category[cell] = it->second;
    }
  }
  return category;
}

std::string category_text(const CodedColumn& column, uint32_t ci) {
  if (column.is_text) return std::string(column.labels.text(column.codes[ci]));
  return integer_key_text(column.codes[ci]);
}

}  // namespace quelm::adapter::cells
