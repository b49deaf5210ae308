// The raking of one group on its cells (cells_shared.hpp): the group's rows numbered into
// cells (the rows that share their state in every column of the scheme and, with caps and
// base weights, their base weight), the cell table scaled to start weights averaging 1 over
// the respondents (its sums taken on a power-of-two scale of the group's own when its
// frequencies or base weights lie beyond the plain range, Shifts), each cell's category in
// every margin, and the cells engine. The passes over a large group's rows run on fixed
// blocks of rows on the task pool.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "arrow_adapter/cells_shared.hpp"
#include "base/hash.hpp"
#include "engine/cells.hpp"
#include "pool/pool.hpp"

namespace quelm::adapter::cells {

namespace {

// Key tables up to this many slots, and cell tables up to this many cells, are a worker's
// scratch, reused from group to group; larger ones are allocated for their group and freed
// with it, so that no worker keeps much memory after a call.
constexpr size_t kScratchSlots = size_t{1} << 16;
constexpr size_t kScratchCells = size_t{1} << 12;

// Renumbers the pairs (id, value) of the listed rows densely in order of first appearance
// (`rows` calls its function with each row's position and the row).
template <class Rows, class Value>
uint32_t combine(const Rows& rows, uint32_t* id, uint64_t count, uint64_t radix, Value value) {
  uint32_t next = 0;
  if (radix != 0 && count * radix <= kDirectSlots) {
    std::vector<uint32_t> table(count * radix, kNone);
    rows([&](size_t i, int64_t r) {
      uint32_t& slot = table[id[i] * radix + value(r)];
      if (slot == kNone) slot = next++;
      id[i] = slot;
    });
    return next;
  }
  // The pairs numbered so far, entry e holding the pair numbered e.
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  HashIndex index(1024);
  rows([&](size_t i, int64_t r) {
    const std::pair<uint64_t, uint64_t> key{id[i], value(r)};
    const HashIndex::Spot spot = index.locate(hash_mix(key.first * 0x9e3779b97f4a7c15ULL ^ key.second),
                                              [&](uint32_t e) { return pairs[e] == key; });
    if (spot.found()) {
      id[i] = spot.entry;
      return;
    }
    pairs.push_back(key);
    id[i] = index.insert(spot, next++);
  });
  return next;
}

// Takes the group's rows into `sums` again, their frequencies and base weights scaled by
// the shifts (the cells and their first rows stay).
void retake_scaled(CellSums& sums, const Shifts& shifts, const RowSet& rows, const RowInputs& inputs,
                   const uint32_t* id) {
  const size_t m = sums.count.size();
  sums.count.assign(m, 0.0);
  sums.base_sum.assign(m, 0.0);
  sums.base_square.assign(m, 0.0);
  sums.base_min.assign(m, std::numeric_limits<double>::infinity());
  sums.base_max.assign(m, -std::numeric_limits<double>::infinity());
  sums.count_max = 0.0;
  rows.indexed([&](size_t i, int64_t r) {
    const uint32_t cell = id[i];
    if (cell >= kZeroRow) return;
    sums.take(cell, std::ldexp(inputs.count_at(r), -shifts.count), std::ldexp(inputs.base_at(r), -shifts.base));
  });
}

// The largest base weight of any cell (0 without cells).
double largest_base(const CellSums& sums) {
  double out = 0.0;
  for (double b : sums.base_max) out = b > out ? b : out;
  return out;
}

}  // namespace

Shifts shifts_for(double count_max, double base_max) {
  // The exponent that brings x into [0.5, 1), or 0 when x lies in the plain range (or is
  // 0: no frequency was taken); within +-1000, so that 2^shift is a normal double (a
  // subnormal x comes to 2^-73 or more).
  auto shift = [](double x) {
    int e = 0;
    if (x == 0.0 || (x >= std::ldexp(1.0, -kPlainRange) && x <= std::ldexp(1.0, kPlainRange))) return 0;
    (void)std::frexp(x, &e);
    return std::clamp(e, -1000, 1000);
  };
  return Shifts{shift(count_max), shift(base_max)};
}

ScaledSum scaled_sum(std::span<const ScaledSum> figures) {
  ScaledSum out;
  bool any = false;
  for (const ScaledSum& f : figures) {
    if (f.value == 0.0) continue;
    if (!any || f.exponent > out.exponent) out.exponent = f.exponent;
    any = true;
  }
  for (const ScaledSum& f : figures) out.value += std::ldexp(f.value, f.exponent - out.exponent);
  return out;
}

namespace {

// The product of the scheme's state counts, or more than kDirectSlots.
uint64_t key_slots(const MatchedScheme& scheme) {
  uint64_t product = 1;
  for (const SchemeColumn& sc : scheme.columns) {
    product = product > kDirectSlots ? product : product * sc.states;
  }
  return product;
}

}  // namespace

bool cells_from_keys(const MatchedScheme& scheme, const RowInputs& inputs, const engine::RakeOptions& options) {
  const bool split_base = (options.min_cap || options.max_cap) && inputs.base.has_value();
  return !split_base && key_slots(scheme) <= kDirectSlots;
}

void fill_row_keys(const MatchedScheme& scheme, const RowSet& rows, uint32_t* id) {
  const RowKeys keys(scheme);
  const size_t blocks = (rows.size() + kBlockRows - 1) / kBlockRows;
  (void)pool::parallel_for(blocks, [&](size_t b) -> Status {  // cannot fail
    keys.fill(rows, b * kBlockRows, std::min(rows.size(), (b + 1) * kBlockRows),
              [&](size_t i, int64_t) -> uint32_t& { return id[i]; });
    return ok_status();
  });
}

GroupRun rake_group_cells(const RowSet& rows, const MatchedScheme& scheme, const RowInputs& inputs,
                          const engine::RakeOptions& options, uint32_t* id, RunSummary& summary, bool keys_given) {
  const bool check_state = inputs.base || inputs.frequency;
  const uint8_t* mask = scheme.mask ? scheme.mask->data() : nullptr;
  // Marks the rows left out; true for a row that takes part.
  double left_null = 0.0;
  double left_zero = 0.0;
  auto takes_part = [&](size_t i, int64_t r) {
    if (check_state) {
      const RowState state = inputs.state(r);
      if (state != RowState::Raked) {
        const bool null = state == RowState::Null;
        id[i] = null ? kNullRow : kZeroRow;
        (null ? left_null : left_zero) += inputs.respondents_at(r);
        return false;
      }
    }
    if (mask != nullptr && mask[r] == 0) {
      id[i] = kNullRow;
      left_null += inputs.respondents_at(r);
      return false;
    }
    return true;
  };
  const bool caps = options.min_cap || options.max_cap;
  const bool split_base = caps && inputs.base.has_value();

  // The state of a row in every column, as one mixed-radix number when the product of
  // the state counts is small enough for a direct table.
  const uint64_t product = key_slots(scheme);

  CellSums sums;
  uint64_t n_valid = 0;
  std::vector<uint32_t> key_cell;
  // The key of every cell, when the cells are numbered by key: their categories then come
  // from the scheme's table of keys rather than from their first rows. A thread's buffer.
  thread_local std::vector<uint32_t> cell_key;
  cell_key.clear();
  bool keyed = false;
  if (!split_base && product <= kDirectSlots) {
    keyed = true;
    RowKeys keys(scheme);
    const size_t blocks = (rows.size() + kBlockRows - 1) / kBlockRows;
    // Every row one respondent of base weight 1 and many blocks: the blocks count their
    // keys on their own and keep no id per row; the weights are written from the keys.
    const bool by_blocks = !check_state && mask == nullptr && blocks > 1 && product <= kBlockSlots;
    if (!by_blocks && !keys_given) {
      // The key of every row into `id`, on fixed blocks of the group's rows.
      (void)pool::parallel_for(blocks, [&](size_t b) -> Status {
        keys.fill(rows, b * kBlockRows, std::min(rows.size(), (b + 1) * kBlockRows),
                  [&](size_t i, int64_t) -> uint32_t& { return id[i]; });
        return ok_status();
      });
    }
    // The cell of every key: for a small table the worker's own scratch (a call may rake
    // many thousands of small groups), else, and for a group written from its keys, a table
    // of its own (no worker keeps a large one).
    const bool small_table = !by_blocks && product <= kScratchSlots;
    thread_local std::vector<uint32_t> scratch_table;
    std::vector<uint32_t> own_table;
    std::vector<uint32_t>& table = small_table ? scratch_table : own_table;
    table.assign(static_cast<size_t>(product), kNone);
    uint32_t* slots = table.data();
    // Room for the cells a small group can have, so that they are not grown one by one.
    const size_t expected = static_cast<size_t>(std::min<uint64_t>({product, rows.size(), 4096}));
    sums.reserve(expected);
    if (check_state || mask != nullptr) {
      rows.indexed([&](size_t i, int64_t r) {
        const uint32_t key = id[i];
        if (!takes_part(i, r)) return;
        ++n_valid;
        uint32_t& slot = slots[key];
        if (slot == kNone) {
          slot = sums.add(r);
          cell_key.push_back(key);
        }
        id[i] = slot;
        sums.take(slot, inputs.count_at(r), inputs.base_at(r));
      });
    } else {
      // Every row one respondent of base weight 1: integer counts.
      thread_local std::vector<uint64_t> scratch_counts;
      std::vector<uint64_t> own_counts;
      std::vector<uint64_t>& counts = small_table ? scratch_counts : own_counts;
      counts.clear();
      counts.reserve(expected);
      if (by_blocks) {
        // The cells are numbered block by block, each block's new keys in the order of
        // their first row.
        std::vector<uint32_t> block_count(blocks * product, 0);
        std::vector<uint32_t> block_first(blocks * product, 0);
        (void)pool::parallel_for(blocks, [&](size_t b) -> Status {
          uint32_t* count = block_count.data() + b * product;
          uint32_t* first = block_first.data() + b * product;
          const size_t to = std::min(rows.size(), (b + 1) * kBlockRows);
          const uint32_t* block = keys.block(rows, b);
          for (size_t k = 0; k < to - b * kBlockRows; ++k) {
            const uint32_t key = block[k];
            if (count[key]++ == 0) [[unlikely]] first[key] = static_cast<uint32_t>(k);
          }
          return ok_status();
        });
        std::vector<std::pair<uint32_t, uint32_t>> fresh;  // (first row in the block, key)
        for (size_t b = 0; b < blocks; ++b) {
          const uint32_t* count = block_count.data() + b * product;
          const uint32_t* first = block_first.data() + b * product;
          fresh.clear();
          for (size_t key = 0; key < product; ++key) {
            if (count[key] != 0 && slots[key] == kNone) fresh.emplace_back(first[key], static_cast<uint32_t>(key));
          }
          std::sort(fresh.begin(), fresh.end());
          for (const auto& [row, key] : fresh) {
            slots[key] = sums.add(rows.at(b * kBlockRows + row));
            cell_key.push_back(key);
            counts.push_back(0);
          }
          for (size_t key = 0; key < product; ++key) {
            if (count[key] != 0) counts[slots[key]] += count[key];
          }
        }
        key_cell = std::move(table);
      } else {
        // One pass in row order.
        rows.indexed([&](size_t i, int64_t r) {
          const uint32_t key = id[i];
          uint32_t slot = slots[key];
          if (slot == kNone) [[unlikely]] {
            slot = slots[key] = sums.add(r);
            cell_key.push_back(key);
            counts.push_back(0);
          }
          id[i] = slot;
          ++counts[slot];
        });
      }
      n_valid = rows.size();
      for (size_t c = 0; c < counts.size(); ++c) sums.count[c] = static_cast<double>(counts[c]);
      sums.base_sum = sums.count;
      sums.base_square = sums.count;
      sums.base_min.assign(sums.count.size(), 1.0);
      sums.base_max.assign(sums.count.size(), 1.0);
    }
  } else {
    // Column by column (and then by base weight), renumbering the cells each time.
    // The state of a row in a column, from the column's category index, whatever its width.
    std::vector<const void*> index_data;
    std::vector<int> index_width;
    index_data.reserve(scheme.columns.size());
    index_width.reserve(scheme.columns.size());
    for (const SchemeColumn& sc : scheme.columns) {
      std::visit(
          [&](const auto& v) {
            index_data.push_back(v.data());
            index_width.push_back(static_cast<int>(sizeof(v[0])));
          },
          sc.coded->index);
    }
    auto state_of = [&](size_t j, int64_t r) -> uint32_t {
      const SchemeColumn& sc = scheme.columns[j];
      if (!sc.validity.all_valid() && !sc.validity.is_valid(r)) return sc.states - 1;
      uint32_t ci;
      switch (index_width[j]) {
        case 1: ci = static_cast<const uint8_t*>(index_data[j])[r]; break;
        case 2: ci = static_cast<const uint16_t*>(index_data[j])[r]; break;
        default: ci = static_cast<const uint32_t*>(index_data[j])[r]; break;
      }
      return sc.state[ci];
    };
    uint64_t count = 1;
    rows.indexed([&](size_t i, int64_t r) {
      if (!takes_part(i, r)) return;
      id[i] = 0;
      ++n_valid;
    });
    auto raked_rows = [&](auto&& f) {
      rows.indexed([&](size_t i, int64_t r) {
        if (id[i] < kZeroRow) f(i, r);
      });
    };
    for (size_t j = 0; j < scheme.columns.size(); ++j) {
      count = combine(raked_rows, id, count, scheme.columns[j].states,
                      [&](int64_t r) -> uint64_t { return state_of(j, r); });
    }
    if (split_base) {
      count = combine(raked_rows, id, count, 0, [&](int64_t r) -> uint64_t {
        double b = inputs.base_at(r);
        uint64_t bits;
        std::memcpy(&bits, &b, sizeof bits);
        return bits;
      });
    }
    raked_rows([&](size_t i, int64_t r) {
      const uint32_t cell = id[i];
      if (cell == sums.count.size()) sums.add(r);
      sums.take(cell, inputs.count_at(r), inputs.base_at(r));
    });
  }

  summary = summary_of(n_valid, engine::RunDiagnostics{});
  GroupRun run;
  run.key_cell = std::move(key_cell);
  run.scheme = &scheme;
  run.left_null = left_null;
  run.left_zero = left_zero;
  if (n_valid == 0) {
    run.categories.resize(scheme.margins.size());
    return run;
  }
  // Frequencies or base weights beyond the plain range: the sums again, on a scale where
  // none of them overflows.
  const Shifts shifts = shifts_for(sums.count_max, largest_base(sums));
  if (shifts.any()) retake_scaled(sums, shifts, rows, inputs, id);
  run.shifts = shifts;
  run.scale_shift = -shifts.base;
  run.weight_shift = shifts.count;
  const size_t m = sums.count.size();
  double respondents = 0.0;
  for (size_t c = 0; c < m; ++c) {
    respondents += sums.count[c];
    run.base_sum += sums.base_sum[c];
  }
  run.scale = respondents / run.base_sum;
  const double scale = run.scale;
  // The worker's own cell table, refilled for every group of few cells.
  thread_local engine::CellTable scratch_cells;
  engine::CellTable own_cells;
  engine::CellTable& cells = m <= kScratchCells ? scratch_cells : own_cells;
  cells.uniform = caps || !inputs.base;
  cells.unit = std::ldexp(1.0, -shifts.count);
  cells.count = sums.count;
  cells.start_sum.resize(m);
  cells.start_square.resize(m);
  cells.start_min.resize(m);
  cells.start_max.resize(m);
  for (size_t c = 0; c < m; ++c) {
    cells.start_sum[c] = sums.base_sum[c] * scale;
    cells.start_square[c] = sums.base_square[c] * (scale * scale);
    cells.start_min[c] = sums.base_min[c] * scale;
    cells.start_max[c] = sums.base_max[c] * scale;
  }
  // Base weights (all positive) so far below the group's mean that a cell's start weights
  // come to 0.0: the raking cannot raise them (a uniform cell is lifted only by a positive
  // lower cap).
  const double lower_cap =
      options.min_cap ? (options.cap_correction ? *options.min_cap - 0.0001 : *options.min_cap) : 0.0;
  for (size_t c = 0; c < m && !run.start_lost; ++c) {
    run.start_lost = cells.uniform ? cells.start_min[c] == 0.0 && !(lower_cap > 0.0) : cells.start_sum[c] == 0.0;
  }

  std::vector<engine::CellMargin> margins(scheme.margins.size());
  const bool from_keys = keyed && !scheme.key_category.empty();
  for (size_t j = 0; j < scheme.margins.size(); ++j) {
    if (from_keys) {
      const uint32_t* of_key = scheme.key_category[j].data();
      std::vector<uint32_t>& category = margins[j].category;
      category.resize(m);
      for (size_t c = 0; c < m; ++c) category[c] = of_key[cell_key[c]];
    } else {
      margins[j].category = cell_categories(scheme, j, sums.first_row);
    }
    margins[j].shares = scheme.margins[j].shares;
  }
  if (cell_key.capacity() > kScratchCells) std::vector<uint32_t>().swap(cell_key);  // no worker keeps a long one

  engine::CellOutput ran = engine::rake_cells(cells, margins, options);
  summary = summary_of(n_valid, ran);
  run.values = std::move(ran.values);
  run.at_cap = std::move(ran.at_cap);
  run.trace = std::move(ran.trace);
  run.sums = std::move(sums);
  run.categories.reserve(margins.size());
  for (engine::CellMargin& margin : margins) run.categories.push_back(std::move(margin.category));
  run.times_base = !cells.uniform;
  // The respondents' weights: a cell's rows carry its count times its weight, or its sum
  // of start weights times its factor.
  const std::vector<double>& mass = cells.uniform ? cells.count : cells.start_sum;
  for (size_t c = 0; c < m; ++c) run.weight_sum += mass[c] * run.values[c];
  return run;
}

GroupRun keep_base_weights(const RowSet& rows, const RowInputs& inputs, uint32_t* id, RunSummary& summary) {
  GroupRun run;
  uint64_t n_valid = 0;
  rows.indexed([&](size_t i, int64_t r) {
    const RowState state = inputs.state(r);
    if (state != RowState::Raked) {
      const bool null = state == RowState::Null;
      id[i] = null ? kNullRow : kZeroRow;
      (null ? run.left_null : run.left_zero) += inputs.respondents_at(r);
      return;
    }
    id[i] = 0;
    ++n_valid;
    if (run.sums.count.empty()) run.sums.add(r);
    run.sums.take(0, inputs.count_at(r), inputs.base_at(r));
  });
  // The one cell's sums, scaled as a raked group's would be; its figure is target / base
  // sum, on the base sum's scale.
  run.shifts = shifts_for(run.sums.count_max, largest_base(run.sums));
  if (run.shifts.any()) retake_scaled(run.sums, run.shifts, rows, inputs, id);
  if (!run.sums.base_sum.empty()) run.base_sum = run.sums.base_sum[0];
  run.values.assign(1, 1.0);
  run.times_base = true;
  run.weight_sum = run.base_sum;
  run.weight_shift = run.shifts.count + run.shifts.base;
  summary = summary_of(n_valid, engine::RunDiagnostics{});
  return run;
}

}  // namespace quelm::adapter::cells
