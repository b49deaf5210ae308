// Fuzz target: raking on cells with start weights and frequencies (what quelm.rake runs)
// against the row-by-row raking of the same respondents, written here.
//
// The input decodes into up to 300 rows, each with a category in one to four margins (or
// none), a start weight from a palette or raw bits between 1e-8 and 1e8, and a frequency; shares
// from a palette (zero, tiny, percentages, infinities, NaN) or raw bits; caps, iterations and
// a threshold. The rows are collapsed into cells the way the weighting layer does it: by
// their categories, and by their start weight too when caps are given (or when the input
// asks for it), and rake_cells runs on them. The reference rakes the rows themselves, a row
// of frequency f counting f times in every sum, each sum from 0.0 in row order.
//
// The two add in different orders, so they agree to rounding, not to the bit: the weights
// and the diagnostics must agree to 1e-9 relative. A run whose stopping decision fell within
// rounding of its bound in the reference (the gap next to the convergence threshold or to
// the progress bound, or both at the level of rounding) may stop at another iteration, and
// one where a weight sat within rounding of a cap as the caps were first applied after a
// pass may take another path (whether the weights are divided by their mean hangs on it):
// neither is compared. A difference
// aborts with a report.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/cells.hpp"
#include "fuzz/input.hpp"

namespace {

using namespace quelm::engine;
using quelm::fuzz::Input;

constexpr double kTolerance = 1e-9;

struct Run {
  std::size_t rows = 0;
  std::vector<std::vector<uint32_t>> category;  // per margin, per row (>= shares.size(): none)
  std::vector<std::vector<double>> shares;       // per margin, per category
  std::vector<double> start;                     // per row, positive and finite
  std::vector<double> frequency;                 // per row, positive
  RakeOptions options;
};

// ---------------------------------------------------------------------------------------
// Reference

struct Reference {
  std::vector<double> weights;  // per row
  std::vector<double> gaps;     // the gap of every iteration
  // The first sweep after a pass decided within rounding whether to clamp (see below).
  bool cap_borderline = false;
  // Some weight or sum left the normal doubles (above 1e280 or below 1e-280) on the way.
  bool out_of_range = false;
  CellOutput diagnostics;       // everything but the values
};

Reference reference(const Run& run) {
  const std::size_t n_rows = run.rows;
  double n = 0.0;
  for (double f : run.frequency) n += f;

  struct Category {
    double target = 0.0;
    std::vector<std::size_t> rows;
  };
  std::vector<std::vector<Category>> margins;
  for (std::size_t j = 0; j < run.shares.size(); ++j) {
    double total = 0.0;
    for (double s : run.shares[j]) total += s;
    const bool percent = total > 1.5;
    std::vector<Category> cats;
    for (std::size_t k = 0; k < run.shares[j].size(); ++k) {
      Category cat;
      cat.target = (percent ? run.shares[j][k] / 100.0 : run.shares[j][k]) * n;
      if (cat.target < 1e-10) continue;
      for (std::size_t i = 0; i < n_rows; ++i) {
        if (run.category[j][i] == k) cat.rows.push_back(i);
      }
      if (!cat.rows.empty()) cats.push_back(std::move(cat));
    }
    margins.push_back(std::move(cats));
  }

  const RakeOptions& o = run.options;
  const bool has_lo = o.min_cap.has_value();
  const bool has_hi = o.max_cap.has_value();
  const double lo = has_lo ? (o.cap_correction ? *o.min_cap - 0.0001 : *o.min_cap) : 0.0;
  const double hi = has_hi ? (o.cap_correction ? *o.max_cap + 0.0001 : *o.max_cap) : 0.0;

  Reference ref;
  std::vector<double> w = run.start;
  auto weighted_sum = [&](const std::vector<std::size_t>& rows) {
    double s = 0.0;
    for (std::size_t r : rows) s += run.frequency[r] * w[r];
    return s;
  };
  CellOutput& out = ref.diagnostics;
  out.iterations = 0;
  out.converged = false;
  if (run.shares.empty()) {
    out.converged = true;
  } else if (o.max_iterations > 0) {
    double prev_gap = std::numeric_limits<double>::infinity();
    unsigned no_progress = 0;
    for (uint64_t k = 1;; ++k) {
      out.iterations = k;
      double iter_gap = 0.0;
      for (auto& cats : margins) {
        for (Category& cat : cats) {
          const double s = weighted_sum(cat.rows);
          if (!(s > 0.0)) continue;
          iter_gap = std::fmax(iter_gap, std::fabs(s - cat.target) / (cat.target + 1.0));
          const double f = cat.target / s;
          for (std::size_t r : cat.rows) w[r] = w[r] * f;
        }
      }
      ref.gaps.push_back(iter_gap);
      double mass = 0.0;
      for (std::size_t i = 0; i < n_rows; ++i) {
        const double x = std::fabs(w[i]);
        mass += run.frequency[i] * x;
        // Without caps a weight reaches zero only by underflow; the rows then restart it at
        // 1.0 (the zero rule), which a cell's factor of several start weights cannot follow.
        if (x == 0.0 ? !(has_lo || has_hi) : !(x > 1e-280 && x < 1e280)) ref.out_of_range = true;
      }
      if (!(mass < 1e280)) ref.out_of_range = true;
      if (has_lo || has_hi) {
        // Whether the first sweep clamps anything decides whether the weights are divided
        // by their mean, which after a pass may be far from 1: a weight within rounding of
        // a cap makes that decision, and the run, rounding's.
        bool clear_clamp = false;
        bool close_call = false;
        for (const double x : w) {
          const bool near_hi = has_hi && std::fabs(x - hi) <= kTolerance * std::fabs(hi);
          const bool near_lo = has_lo && std::fabs(x - lo) <= kTolerance * std::fabs(lo);
          close_call = close_call || near_hi || near_lo;
          clear_clamp = clear_clamp || (has_hi && x > hi && !near_hi) || (has_lo && x < lo && !near_lo);
        }
        if (close_call && !clear_clamp) ref.cap_borderline = true;
        for (int sweep = 1; sweep <= 100; ++sweep) {
          bool changed = false;
          for (double& x : w) {
            if (has_hi && x > hi) x = hi, changed = true;
            if (has_lo && x < lo) x = lo, changed = true;
          }
          if (!changed) break;
          double sum = 0.0;
          for (std::size_t i = 0; i < n_rows; ++i) sum += run.frequency[i] * w[i];
          const double mean = sum / n;
          if (mean > 0.0) {
            for (double& x : w) x = x / mean;
          }
        }
      }
      if (iter_gap < o.convergence_threshold) {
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
      if (k == o.max_iterations) break;
      prev_gap = iter_gap;
    }
  }
  double wmin = std::numeric_limits<double>::infinity();
  double wmax = -std::numeric_limits<double>::infinity();
  double s = 0.0;
  double q = 0.0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    double& x = w[i];
    if (x == 0.0) x = 1.0;  // only caps of zero make a weight zero; the cells then hold weights
    wmin = std::fmin(wmin, x);
    wmax = std::fmax(wmax, x);
    s += run.frequency[i] * x;
    q += run.frequency[i] * x * x;
  }
  out.weight_min = wmin;
  out.weight_max = wmax;
  out.efficiency = q == 0.0 ? 0.0 : (s * s) / (q * n) * 100.0;
  if (q != 0.0 && !(std::isfinite(s * s) && std::isfinite(q * n)) && std::isfinite(wmax) && wmax > 0.0) {
    // Squares past the largest double: the same ratio on weights scaled by a power of two.
    int k = 0;
    (void)std::frexp(wmax, &k);
    double s2 = 0.0;
    double q2 = 0.0;
    for (std::size_t i = 0; i < n_rows; ++i) {
      const double y = std::ldexp(w[i], -k);
      s2 += run.frequency[i] * y;
      q2 += run.frequency[i] * y * y;
    }
    out.efficiency = q2 == 0.0 ? 0.0 : (s2 * s2) / (q2 * n) * 100.0;
  }
  double gap = 0.0;
  if (!run.shares.empty()) {
    for (const auto& cats : margins) {
      for (const Category& cat : cats) {
        gap = std::fmax(gap, std::fabs(weighted_sum(cat.rows) - cat.target) / (cat.target + 1.0));
      }
    }
  }
  out.max_target_gap = gap;
  ref.weights = std::move(w);
  return ref;
}

// ---------------------------------------------------------------------------------------
// Cells

struct Cells {
  CellTable table;
  std::vector<CellMargin> margins;
  std::vector<std::size_t> cell_of;  // per row
};

Cells collapse(const Run& run, bool by_start) {
  Cells out;
  out.table.uniform = by_start;
  out.margins.resize(run.shares.size());
  for (std::size_t j = 0; j < run.shares.size(); ++j) out.margins[j].shares = run.shares[j];
  std::map<std::tuple<std::vector<uint32_t>, uint64_t>, std::size_t> seen;
  CellTable& t = out.table;
  for (std::size_t i = 0; i < run.rows; ++i) {
    std::vector<uint32_t> key;
    for (std::size_t j = 0; j < run.shares.size(); ++j) {
      const uint32_t c = run.category[j][i];
      key.push_back(c < run.shares[j].size() ? c : UINT32_MAX);
    }
    uint64_t start_bits = 0;
    if (by_start) std::memcpy(&start_bits, &run.start[i], sizeof start_bits);
    const auto [it, fresh] = seen.emplace(std::make_tuple(key, start_bits), t.count.size());
    const double f = run.frequency[i];
    const double s = run.start[i];
    if (fresh) {
      t.count.push_back(f);
      t.start_sum.push_back(f * s);
      t.start_square.push_back(f * s * s);
      t.start_min.push_back(s);
      t.start_max.push_back(s);
      for (std::size_t j = 0; j < key.size(); ++j) out.margins[j].category.push_back(key[j]);
    } else {
      const std::size_t c = it->second;
      t.count[c] += f;
      t.start_sum[c] += f * s;
      t.start_square[c] += f * s * s;
      t.start_min[c] = std::fmin(t.start_min[c], s);
      t.start_max[c] = std::fmax(t.start_max[c], s);
    }
    out.cell_of.push_back(it->second);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Comparison

bool close(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (a == b) return true;  // infinities of one sign
  return std::fabs(a - b) <= kTolerance * std::fmax(std::fabs(a), std::fabs(b));
}

// Gaps are relative to their targets: below 1e-12 they are rounding, whatever their bound.
constexpr double kGapNoise = 1e-12;

bool near(double a, double b) {
  return std::isfinite(a) && std::isfinite(b) &&
         std::fabs(a - b) <= kTolerance * std::fmax(std::fabs(a), std::fabs(b)) + kGapNoise;
}

// The reference's decision at iteration k (1-based) lay within rounding of its bound.
bool borderline(const Reference& ref, const RakeOptions& o, std::size_t k) {
  if (k == 0 || k > ref.gaps.size()) return false;
  const double gap = ref.gaps[k - 1];
  if (near(gap, o.convergence_threshold)) return true;
  return k >= 2 && near(gap, ref.gaps[k - 2] * 0.9999999999);
}

[[noreturn]] void mismatch(const char* what, const Run& run, const Reference& ref, const CellOutput& got) {
  std::fprintf(stderr, "MISMATCH: %s (%zu rows, %zu margins)\n", what, run.rows, run.shares.size());
  const RakeOptions& o = run.options;
  std::fprintf(stderr, "  caps %.17g %.17g correction %d, %llu iterations, threshold %.17g\n",
               o.min_cap.value_or(std::nan("")), o.max_cap.value_or(std::nan("")), o.cap_correction,
               static_cast<unsigned long long>(o.max_iterations), o.convergence_threshold);
  for (const auto& shares : run.shares) {
    std::fprintf(stderr, "  shares");
    for (double x : shares) std::fprintf(stderr, " %.17g", x);
    std::fprintf(stderr, "\n");
  }
  std::fprintf(stderr, "  start weights and frequencies of the first rows:");
  for (std::size_t i = 0; i < run.rows && i < 6; ++i) std::fprintf(stderr, " %.17g x%g", run.start[i], run.frequency[i]);
  std::fprintf(stderr, "\n");
  const CellOutput& e = ref.diagnostics;
  std::fprintf(stderr, "  rows:  iterations %llu converged %d stalled %d gap %.17g eff %.17g min %.17g max %.17g\n",
               static_cast<unsigned long long>(e.iterations), e.converged, e.stalled, e.max_target_gap, e.efficiency,
               e.weight_min, e.weight_max);
  std::fprintf(stderr, "  cells: iterations %llu converged %d stalled %d gap %.17g eff %.17g min %.17g max %.17g\n",
               static_cast<unsigned long long>(got.iterations), got.converged, got.stalled, got.max_target_gap,
               got.efficiency, got.weight_min, got.weight_max);
  std::abort();
}

void compare(const Run& run, const Reference& ref, const Cells& cells, const CellOutput& got) {
  const CellOutput& e = ref.diagnostics;
  // Once a sum overflows, a weight runs into the subnormal numbers or a NaN enters, the
  // order of the operations decides what comes out, the stopping decisions included: such
  // runs are only run, not compared.
  bool finite = std::isfinite(e.max_target_gap) && std::isfinite(e.efficiency);
  for (double x : ref.weights) finite = finite && (x == 0.0 || (std::fabs(x) > 1e-280 && std::fabs(x) < 1e280));
  finite = finite && !ref.out_of_range;
  for (double x : ref.gaps) finite = finite && std::isfinite(x);
  if (!finite || ref.cap_borderline) return;
  if (run.shares.empty()) {
    // Nothing to rake: every row keeps its start weight, with the neutral diagnostics.
    if (got.iterations != 0 || !got.converged || got.efficiency != 100.0) mismatch("a run without margins", run, ref, got);
  } else {
    if (got.iterations != e.iterations || got.converged != e.converged || got.stalled != e.stalled) {
      if (borderline(ref, run.options, std::min<std::size_t>(got.iterations, e.iterations))) return;
      mismatch("the iterations", run, ref, got);
    }
    // A gap is already relative to its target: it agrees to the tolerance, not relative to itself.
    if (!(std::fabs(e.max_target_gap - got.max_target_gap) <= kTolerance * std::fmax(1.0, e.max_target_gap))) {
      mismatch("the largest gap", run, ref, got);
    }
    if (!close(e.efficiency, got.efficiency)) mismatch("the efficiency", run, ref, got);
    if (!close(e.weight_min, got.weight_min)) mismatch("the smallest weight", run, ref, got);
    if (!close(e.weight_max, got.weight_max)) mismatch("the largest weight", run, ref, got);
  }
  for (std::size_t i = 0; i < run.rows; ++i) {
    const double value = got.values[cells.cell_of[i]];
    const double weight = cells.table.uniform ? value : run.start[i] * value;
    if (!close(ref.weights[i], weight)) {
      std::fprintf(stderr, "row %zu: rows %.17g, cells %.17g\n", i, ref.weights[i], weight);
      mismatch("a weight", run, ref, got);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Decoding

double palette(Input& in, bool positive) {
  static const double kAny[] = {0.0, 1.0, 0.5, 0.25, 2.0, 50.0, 100.0, 1e-10, 1e-11, 1.5, 0.3, 1.0 / 3.0,
                                3.0, 0.01, 0.9999, -1.0, 1e300, 5e-324, 10.0, 25.0, 0.1, 0.2, 0.4, 0.6,
                                std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  static const double kPositive[] = {1.0, 0.5, 2.0, 3.7, 10.0, 0.01, 1e-6, 1e6, 1.0 / 3.0, 1.25, 0.8, 7.0};
  const uint8_t sel = in.u8();
  if (positive) {
    if (sel < 240) return kPositive[sel % (sizeof kPositive / sizeof kPositive[0])];
    // Raw bits, folded into 1e-8 to 1e8: design weights span a few orders of magnitude.
    // (Over hundreds of orders, a cell's factor of the start weights can leave the range of
    // doubles where the row weights do not.)
    const double v = std::fabs(in.f64());
    return std::isfinite(v) && v > 1e-8 && v < 1e8 ? v : 1.0 + static_cast<double>(sel & 15);
  }
  if (sel < 224) return kAny[sel % (sizeof kAny / sizeof kAny[0])];
  return in.f64();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Run run;
  const uint8_t head = in.u8();
  const std::size_t n_margins = head & 3;  // none to three, four with bit 2
  const std::size_t margins = n_margins + ((head & 4) != 0 ? 1 : 0);
  run.rows = in.varint() % 301;
  for (std::size_t j = 0; j < margins; ++j) {
    const std::size_t k = in.u8() % 7;
    std::vector<double> shares(k);
    for (double& s : shares) s = palette(in, false);
    const uint8_t mode = in.u8();
    std::vector<uint32_t> category(run.rows);
    for (std::size_t i = 0; i < run.rows; ++i) {
      const uint32_t v = mode % 3 == 0 ? in.u8() : mode % 3 == 1 ? static_cast<uint32_t>(i * 7 + (i >> 2)) : mode;
      category[i] = v % static_cast<uint32_t>(k + 1);  // k: no category
    }
    run.shares.push_back(std::move(shares));
    run.category.push_back(std::move(category));
  }
  const uint8_t weights = in.u8();
  for (std::size_t i = 0; i < run.rows; ++i) {
    // A few distinct start weights, one per row, or all equal; frequencies 1 to 8 or 1.
    run.start.push_back((weights & 3) == 0 ? 1.0 : (weights & 3) == 1 ? palette(in, true) : 1.0 + (i % 4) * 0.5);
    run.frequency.push_back((weights & 4) != 0 ? static_cast<double>(1 + in.u8() % 8) : 1.0);
  }
  RakeOptions& o = run.options;
  const uint8_t opt = in.u8();
  if ((opt & 1) != 0) o.min_cap = palette(in, false);
  if ((opt & 2) != 0) o.max_cap = palette(in, false);
  o.cap_correction = (opt & 4) != 0;
  o.max_iterations = (opt & 8) != 0 ? 0 : 1 + in.u8() % 40;
  o.convergence_threshold = palette(in, false);
  // The weighting layer scales the start weights of a run to average 1 before it rakes,
  // so the caps are multiples of the mean weight; the same here.
  double n = 0.0;
  double mass = 0.0;
  for (std::size_t i = 0; i < run.rows; ++i) {
    n += run.frequency[i];
    mass += run.frequency[i] * run.start[i];
  }
  if (run.rows > 0) {
    for (double& s : run.start) s = s / (mass / n);
  }

  const bool caps = o.min_cap.has_value() || o.max_cap.has_value();
  const Cells cells = collapse(run, caps || (opt & 16) != 0);
  const CellOutput got = rake_cells(cells.table, cells.margins, o);
  if (run.rows == 0) {
    if (!got.values.empty()) {
      std::fprintf(stderr, "values for a run without rows\n");
      std::abort();
    }
    return 0;
  }
  compare(run, reference(run), cells, got);
  return 0;
}
