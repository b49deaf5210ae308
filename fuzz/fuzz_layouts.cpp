// Fuzz target: the engine's two weight layouts against each other and against a plain
// reference loop written here.
//
// The input decodes into a small run: up to eight columns of category indices (every index
// width, codes of any value, rows without a category), targets that name some of their
// codes, codes no row has and columns that do not exist, shares from a palette of edge
// values (zero, tiny, percentages, infinities, NaN) or raw bits, and options with caps
// that may cross. The run goes through the row layout, the cell layout (forced, whatever
// the number of rows) and the reference; their error texts or their weights and
// diagnostics must be the same to the last bit. A difference aborts with a report.
//
// The reference is the definition of a run written as directly as possible: row lists per
// category, one category at a time, every sum from 0.0 in ascending row order, the caps as
// clamp sweeps with a renormalisation by the mean. It shares no code with the engine.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "engine/layouts.hpp"
#include "fuzz/input.hpp"

namespace {

using namespace quelm::engine;
using quelm::fuzz::Input;
using quelm::Error;
using quelm::Result;

// ---------------------------------------------------------------------------------------
// Reference run

struct RefCategory {
  double target = 0.0;
  std::vector<std::size_t> rows;
};

std::size_t index_at(const CategoryIndex& index, std::size_t i) {
  return std::visit([&](const auto& s) { return static_cast<std::size_t>(s[i]); }, index);
}

Result<RakeOutput> reference(const ColumnCodes& codes, const MatchedTargets& targets, const RakeOptions& options) {
  if (codes.empty()) return RakeOutput{};
  const std::size_t n = rows_of(codes.front().second.index);
  if (n == 0) return RakeOutput{};
  const double nd = static_cast<double>(n);

  // Shares summing to more than 1.5 are percentages.
  std::vector<bool> percent;
  for (const auto& [name, shares] : targets) {
    double total = 0.0;
    for (const auto& entry : shares) total += entry.second;
    percent.push_back(total > 1.5);
  }
  std::vector<const CategoryColumn*> columns;
  for (const auto& [name, shares] : targets) {
    const CategoryColumn* found = nullptr;
    for (const auto& [code_name, column] : codes) {
      if (code_name == name) {
        found = &column;
        break;
      }
    }
    if (found == nullptr) return Error{std::string("Target column '") + name + "' not found in data"};
    columns.push_back(found);
  }

  // The active categories of every column with their rows.
  std::vector<std::vector<RefCategory>> cats(targets.size());
  for (std::size_t j = 0; j < targets.size(); ++j) {
    const CategoryColumn& column = *columns[j];
    for (const auto& [code, share] : targets[j].second) {
      const double s = percent[j] ? share / 100.0 : share;
      const double t = s * nd;
      if (t < 1e-10) continue;
      RefCategory cat;
      cat.target = t;
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = index_at(column.index, i);
        if (c < column.codes.size() && column.codes[c] == code) cat.rows.push_back(i);
      }
      if (!cat.rows.empty()) cats[j].push_back(std::move(cat));
    }
  }

  const bool has_lo = options.min_cap.has_value();
  const bool has_hi = options.max_cap.has_value();
  const double lo = has_lo ? (options.cap_correction ? *options.min_cap - 0.0001 : *options.min_cap) : 0.0;
  const double hi = has_hi ? (options.cap_correction ? *options.max_cap + 0.0001 : *options.max_cap) : 0.0;

  std::vector<double> w(n, 1.0);
  RakeOutput out;
  out.converged = false;
  out.stalled = false;
  out.iterations = 0;
  if (options.max_iterations > 0) {
    double prev_gap = std::numeric_limits<double>::infinity();
    unsigned no_progress = 0;
    for (uint64_t k = 1;; ++k) {
      out.iterations = k;
      double iter_gap = 0.0;
      for (auto& column : cats) {
        double col_gap = 0.0;
        for (RefCategory& cat : column) {
          double s = 0.0;
          for (std::size_t r : cat.rows) s += w[r];
          if (!(s > 0.0)) continue;
          const double gap = std::fabs(s - cat.target) / (cat.target + 1.0);
          if (gap > col_gap) col_gap = gap;
          const double f = cat.target / s;
          for (std::size_t r : cat.rows) w[r] = w[r] * f;
        }
        if (col_gap > iter_gap) iter_gap = col_gap;
      }
      if (has_lo || has_hi) {
        for (int sweep = 1; sweep <= 100; ++sweep) {
          bool changed = false;
          for (double& x : w) {
            if (has_hi && x > hi) {
              x = hi;
              changed = true;
            }
            if (has_lo && x < lo) {
              x = lo;
              changed = true;
            }
          }
          if (!changed) break;
          double sum = 0.0;
          for (double x : w) sum += x;
          const double mean = sum / nd;
          if (mean > 0.0) {
            for (double& x : w) x = x / mean;
          }
        }
      }
      if (iter_gap < options.convergence_threshold) {
        out.converged = true;
        break;
      }
      if (iter_gap >= prev_gap * 0.9999999999) {
        if (no_progress > 1) {
          out.stalled = true;
          break;
        }
        ++no_progress;
      } else {
        no_progress = 0;
      }
      if (k == options.max_iterations) break;
      prev_gap = iter_gap;
    }
  }

  double wmin = std::numeric_limits<double>::infinity();
  double wmax = -std::numeric_limits<double>::infinity();
  for (double& x : w) {
    if (x == 0.0) x = 1.0;
    if (x < wmin) wmin = x;
    if (x > wmax) wmax = x;
  }
  double s = 0.0;
  double q = 0.0;
  for (double x : w) {
    s += x;
    q += x * x;
  }
  if (q != 0.0 && !(std::isfinite(s * s) && std::isfinite(q * nd)) && std::isfinite(wmax) && wmax > 0.0) {
    // Weights near the largest doubles overflow S * S or Q * n: the sums again over the
    // weights times 2^-k, k the exponent of the largest weight (a power of two changes no ratio).
    int k = 0;
    (void)std::frexp(wmax, &k);
    s = 0.0;
    q = 0.0;
    for (double x : w) {
      const double y = std::ldexp(x, -k);
      s += y;
      q += y * y;
    }
  }
  out.weight_min = wmin;
  out.weight_max = wmax;
  out.efficiency = q == 0.0 ? 0.0 : (s * s) / (q * nd) * 100.0;
  double gap = 0.0;
  for (const auto& column : cats) {
    for (const RefCategory& cat : column) {
      double sum = 0.0;
      for (std::size_t r : cat.rows) sum += w[r];
      const double g = std::fabs(sum - cat.target) / (cat.target + 1.0);
      if (g > gap) gap = g;
    }
  }
  out.max_target_gap = gap;
  out.weights.assign(w.begin(), w.end());
  return out;
}

// ---------------------------------------------------------------------------------------
// Comparison

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string describe(const Result<RakeOutput>& r) {
  if (!r.ok()) return "error: " + r.error().message;
  const RakeOutput& o = r.value();
  char buf[256];
  std::snprintf(buf, sizeof buf, "iterations %llu converged %d stalled %d gap %.17g eff %.17g min %.17g max %.17g, %zu weights",
                static_cast<unsigned long long>(o.iterations), o.converged, o.stalled, o.max_target_gap,
                o.efficiency, o.weight_min, o.weight_max, o.weights.size());
  std::string s = buf;
  for (std::size_t i = 0; i < o.weights.size() && i < 8; ++i) {
    std::snprintf(buf, sizeof buf, " %.17g", o.weights[i]);
    s += buf;
  }
  return s;
}

// Where two results differ, or empty when they are the same bits.
std::string difference(const Result<RakeOutput>& a, const Result<RakeOutput>& b) {
  if (a.ok() != b.ok()) return "one failed, the other did not";
  if (!a.ok()) return a.error().message == b.error().message ? "" : "error texts";
  const RakeOutput& x = a.value();
  const RakeOutput& y = b.value();
  if (x.iterations != y.iterations) return "iterations";
  if (x.converged != y.converged) return "converged";
  if (x.stalled != y.stalled) return "stalled";
  if (!same_bits(x.max_target_gap, y.max_target_gap)) return "max_target_gap";
  if (!same_bits(x.efficiency, y.efficiency)) return "efficiency";
  if (!same_bits(x.weight_min, y.weight_min)) return "weight_min";
  if (!same_bits(x.weight_max, y.weight_max)) return "weight_max";
  if (x.weights.size() != y.weights.size()) return "number of weights";
  for (std::size_t i = 0; i < x.weights.size(); ++i) {
    if (!same_bits(x.weights[i], y.weights[i])) return "weight of row " + std::to_string(i);
  }
  return "";
}

void check(const char* what, const Result<RakeOutput>& a, const Result<RakeOutput>& b) {
  const std::string diff = difference(a, b);
  if (diff.empty()) return;
  std::fprintf(stderr, "MISMATCH (%s): %s\n  first:  %s\n  second: %s\n", what, diff.c_str(), describe(a).c_str(),
               describe(b).c_str());
  std::abort();
}

// ---------------------------------------------------------------------------------------
// Decoding

double palette(Input& in) {
  static const double kValues[] = {
      0.0,   -0.0, 1.0,   0.5,  0.25, 0.75,   2.0,     50.0,   100.0, 1e-10, 1e-11,
      1.5,   0.3,  1.0 / 3.0,   3.0,  0.01,   1e-3,    0.9999, -1.0,  1e300, 5e-324,
      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(), 10.0,  25.0,   0.1,   0.2,   0.4,   0.6};
  constexpr std::size_t kCount = sizeof kValues / sizeof kValues[0];
  const uint8_t sel = in.u8();
  if (sel < 224) return kValues[sel % kCount];
  return in.f64();
}

struct Column {
  std::vector<int64_t> codes;
  std::variant<std::vector<uint8_t>, std::vector<uint16_t>, std::vector<uint32_t>> index;
};

template <class T>
void fill_index(Input& in, std::size_t n, std::size_t k, uint8_t mode, std::vector<T>& out) {
  out.resize(n);
  const uint64_t values = static_cast<uint64_t>(k) + 1;  // k categories and "none"
  const T fixed = static_cast<T>(in.varint() % values);
  for (std::size_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    switch (mode % 4) {
      case 0: v = sizeof(T) == 1 ? in.u8() : in.u16(); break;
      case 1: v = i; break;
      case 2: v = fixed; break;
      default: v = (i * 7 + (i >> 3)) ^ fixed; break;
    }
    out[i] = static_cast<T>(v % values);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t head = in.u8();
  // One to four columns, or five to eight (bit 6 alone), or none at all (bits 5 and 6).
  const std::size_t n_cols = 1 + (head & 3) + ((head & 0x60) == 0x40 ? 4 : 0);
  const std::size_t n = static_cast<std::size_t>(in.varint() % ((head & 0x80) != 0 ? 1025 : 257));

  std::vector<Column> columns(n_cols);
  ColumnCodes codes;
  for (std::size_t j = 0; j < n_cols; ++j) {
    Column& col = columns[j];
    const uint8_t kind = in.u8();
    std::size_t k = 0;
    if (kind == 255) {
      k = 65535 + in.u8() % 4;  // indices of four bytes
    } else if (kind >= 240) {
      k = 255 + in.u8() % 4;  // around the one-byte limit
    } else if (kind >= 200) {
      k = in.u8() % 40;
    } else {
      k = in.u8() % 8;
    }
    // Distinct codes.
    const uint8_t code_mode = in.u8();
    col.codes.resize(k);
    if (code_mode % 3 == 0) {
      for (std::size_t c = 0; c < k; ++c) col.codes[c] = static_cast<int64_t>(c);
    } else if (code_mode % 3 == 1) {
      const uint64_t base = in.varint();
      const uint64_t step = in.varint() | 1;  // odd: base + c * step are distinct modulo 2^64
      for (std::size_t c = 0; c < k; ++c) col.codes[c] = static_cast<int64_t>(base + c * step);
    } else {
      // A code seen before is replaced by the next unused one counting from the smallest int64.
      std::set<int64_t> seen;
      int64_t fresh = std::numeric_limits<int64_t>::min();
      for (std::size_t c = 0; c < k; ++c) {
        auto v = static_cast<int64_t>(in.varint());
        while (!seen.insert(v).second) v = fresh++;
        col.codes[c] = v;
      }
    }
    const uint8_t index_mode = in.u8();
    CategoryColumn view;
    if (k <= 255) {
      auto& v = col.index.emplace<std::vector<uint8_t>>();
      fill_index(in, n, k, index_mode, v);
    } else if (k <= 65535) {
      auto& v = col.index.emplace<std::vector<uint16_t>>();
      fill_index(in, n, k, index_mode, v);
    } else {
      auto& v = col.index.emplace<std::vector<uint32_t>>();
      fill_index(in, n, k, index_mode, v);
    }
    std::visit([&](const auto& v) { view.index = std::span(v.data(), v.size()); }, col.index);
    view.codes = col.codes;
    // What the caller may tell the engine: nothing, or the truth about which categories occur.
    if ((index_mode & 0x10) != 0) {
      std::vector<bool> occurs(k + 1, false);
      for (std::size_t i = 0; i < n; ++i) occurs[index_at(view.index, i)] = true;
      bool all = true;
      for (std::size_t c = 0; c < k; ++c) all = all && occurs[c];
      if (all) {
        view.all_occur = true;
        view.none_occurs = occurs[k];
      }
    }
    codes.emplace_back("c" + std::to_string(j), view);
  }
  if ((head & 0x60) == 0x60) codes.clear();

  MatchedTargets targets;
  const std::size_t n_targets = in.u8() % (n_cols + 2);
  std::set<std::string> named;
  for (std::size_t t = 0; t < n_targets; ++t) {
    const std::size_t which = in.u8() % (n_cols + 1);
    const std::string name = which == n_cols ? "missing" : "c" + std::to_string(which);
    if (!named.insert(name).second) continue;
    std::unordered_map<int64_t, double> shares;
    const std::size_t n_shares = in.u8() % 10;
    for (std::size_t s = 0; s < n_shares; ++s) {
      const uint8_t pick = in.u8();
      int64_t code = 0;
      if (which < n_cols && !columns[which].codes.empty() && pick < 220) {
        code = columns[which].codes[pick % columns[which].codes.size()];
      } else {
        code = static_cast<int64_t>(in.varint());
      }
      shares[code] = palette(in);
    }
    targets.emplace_back(name, std::move(shares));
  }

  RakeOptions options;
  const uint8_t opt = in.u8();
  if ((opt & 1) != 0) options.min_cap = palette(in);
  if ((opt & 2) != 0) options.max_cap = palette(in);
  options.cap_correction = (opt & 4) != 0;
  options.max_iterations = (opt & 8) != 0 ? 0 : 1 + in.u8() % 12;
  options.convergence_threshold = palette(in);

  using internal::Layout;
  Layout used_rows = Layout::Automatic;
  Layout used_cells = Layout::Automatic;
  const Result<RakeOutput> rows = internal::rake_weights_with_layout(codes, targets, options, Layout::Rows, &used_rows);
  const Result<RakeOutput> cells = internal::rake_weights_with_layout(codes, targets, options, Layout::Cells, &used_cells);
  const Result<RakeOutput> plain = reference(codes, targets, options);
  if (used_rows == Layout::Cells) {
    std::fprintf(stderr, "the row layout was asked for, the cell layout ran\n");
    std::abort();
  }
  check("rows against reference", plain, rows);
  check("cells against reference", plain, cells);
  return 0;
}
