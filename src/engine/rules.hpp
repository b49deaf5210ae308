// The rules of raking that the row engine (engine.cpp) and the cells engine (cells.cpp)
// both follow, each written once: which target counts take part, the gap of a category
// and its factor, the cap bounds and the clamp, the clamp/renormalise sweeps after a pass,
// and when the iterations stop. Internal to the engine. The order of operations here is
// part of the results' bits: change nothing without checking both engines bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/engine.hpp"

namespace quelm::engine {

// Categories whose target count is below this are never adjusted or measured.
inline constexpr double kMinTargetCount = 1e-10;

// Counts of respondents (target counts, weighted sums) may be kept on a scale where one
// respondent counts `unit`, a power of two: 1.0 for the row engine, another power when the
// cells engine's frequencies are too large or too small for a double to count them as
// they are (cells.hpp). The rules below are the rules in respondents on any such scale,
// and with unit 1.0 they are computed exactly as they would be without it.

// A target count takes part in raking unless it is below the minimum. A NaN count is not
// below anything, so it takes part (and turns its weights into NaN).
inline bool target_count_counts(double t, double unit = 1.0) { return !(t / unit < kMinTargetCount); }

// How far a category's weighted sum lies from its target count.
inline double category_gap(double sum, double target, double unit = 1.0) {
  return std::fabs(sum - target) / (target + unit);
}

// A column's categories: `count` of them, each with its target count, whether it takes
// part (`active`), its weighted sum and its factor; `sums` and `factors` have one more
// slot, for the rows (or cells) without a category.
//
// Turns the column's sums into factors: target / sum for an active category with a
// positive sum, 1.0 otherwise, measuring the gap of every such category. Returns the
// column gap; sets `all_one` when every factor is exactly 1.0.
template <class Column>
double column_factors(Column& col, bool& all_one, double unit = 1.0) {
  double col_gap = 0.0;
  all_one = true;
  for (std::size_t k = 0; k < col.count; ++k) {
    const double s = col.sums[k];
    const double t = col.targets[k];
    double f = 1.0;
    if (col.active[k] != 0 && s > 0.0) {
      const double gap = category_gap(s, t, unit);
      if (gap > col_gap) col_gap = gap;
      f = t / s;
    }
    col.factors[k] = f;
    if (f != 1.0) all_one = false;
  }
  col.factors[col.count] = 1.0;
  return col_gap;
}

// The gap of every active category of the column, from sums of the final weights.
template <class Column>
double final_column_gap(const Column& col, double gap_so_far, double unit = 1.0) {
  for (std::size_t k = 0; k < col.count; ++k) {
    if (col.active[k] == 0) continue;
    const double gap = category_gap(col.sums[k], col.targets[k], unit);
    if (gap > gap_so_far) gap_so_far = gap;
  }
  return gap_so_far;
}

// The bounds the weights are clamped to, as multiples of the mean weight: each cap as
// given, or widened by 0.0001 with cap_correction.
struct CapBounds {
  bool has_lo = false;
  bool has_hi = false;
  double lo = 0.0;
  double hi = 0.0;

  bool any() const { return has_lo || has_hi; }
};

inline CapBounds cap_bounds(const RakeOptions& options) {
  constexpr double kCapCorrection = 0.0001;
  CapBounds caps;
  if (options.min_cap) {
    caps.has_lo = true;
    caps.lo = options.cap_correction ? *options.min_cap - kCapCorrection : *options.min_cap;
  }
  if (options.max_cap) {
    caps.has_hi = true;
    caps.hi = options.cap_correction ? *options.max_cap + kCapCorrection : *options.max_cap;
  }
  return caps;
}

// A weight above hi becomes hi and then, if below lo, lo; a NaN weight satisfies no
// comparison and is left alone. `hit` tells whether a clamp applied. Branch-free: weights
// near a cap would make branches unpredictable.
template <bool kLo, bool kHi>
inline double clamp_weight(double x, double lo, double hi, unsigned& hit) {
  if constexpr (kHi) {
    const bool above = x > hi;
    hit |= static_cast<unsigned>(above);
    x = above ? hi : x;
  }
  if constexpr (kLo) {
    const bool below = x < lo;
    hit |= static_cast<unsigned>(below);
    x = below ? lo : x;
  }
  return x;
}

// What a clamp sweep does to a weight before clamping it: nothing, or the renormalisation
// of the previous sweep. The second argument is the row or the cell of the weight.
struct KeepWeight {
  double operator()(double x, std::size_t) const { return x; }
};

struct DivideWeight {
  double mean;
  double operator()(double x, std::size_t) const { return x / mean; }
};

// Largest number of clamp/renormalise sweeps after one pass.
inline constexpr int kMaxCapSweeps = 100;

// Up to kMaxCapSweeps sweeps of clamping followed, when a sweep changed something, by
// the division of every weight by the mean weight (when that mean is positive). `first`
// is applied to every weight just before the first sweep's clamping, and each
// renormalisation is applied just before the next sweep's clamping. The sweeper provides
// clamp(pre) (apply pre, clamp, report whether any clamp applied), total() (the sum of
// all weights after the last clamp) and divide(mean); `n` is the number of respondents.
template <class Sweeper, class First>
void cap_sweeps(Sweeper& sweeper, double n, First first) {
  bool changed = sweeper.clamp(first);
  for (int sweep = 1;; ++sweep) {
    if (!changed) return;
    const double mean = sweeper.total() / n;
    if (sweep == kMaxCapSweeps) {
      if (mean > 0.0) sweeper.divide(mean);
      return;
    }
    if (mean > 0.0) {
      changed = sweeper.clamp(DivideWeight{mean});
    } else {
      changed = sweeper.clamp(KeepWeight{});
    }
  }
}

// Dispatches on which caps are set; the run's `sweeper<lo, hi>(caps)` does the sweeps.
template <class Run, class First>
void apply_caps(Run& run, const CapBounds& caps, double n, First first) {
  if (caps.has_lo && caps.has_hi) {
    auto sweeper = run.template sweeper<true, true>(caps);
    cap_sweeps(sweeper, n, first);
  } else if (caps.has_lo) {
    auto sweeper = run.template sweeper<true, false>(caps);
    cap_sweeps(sweeper, n, first);
  } else if (caps.has_hi) {
    auto sweeper = run.template sweeper<false, true>(caps);
    cap_sweeps(sweeper, n, first);
  }
}

// How the iterations of a raking ended.
struct Stopping {
  uint64_t iterations = 0;
  bool converged = false;
  bool stalled = false;
};

// Runs `pass` (one iteration, caps included; it returns the iteration's gap) until the gap
// is below the convergence threshold (converged), three iterations in a row made no
// progress (stalled: a gap not below the previous one times 0.9999999999), or
// max_iterations ran. With max_iterations 0 nothing runs.
template <class Pass>
Stopping iterate(const RakeOptions& options, Pass&& pass) {
  constexpr double kProgressFactor = 0.9999999999;
  Stopping stop;
  if (options.max_iterations == 0) return stop;
  double prev_gap = std::numeric_limits<double>::infinity();
  unsigned no_progress = 0;
  for (uint64_t k = 1;; ++k) {
    const double gap = pass();
    stop.iterations = k;
    if (gap < options.convergence_threshold) {
      stop.converged = true;
      return stop;
    }
    if (gap >= prev_gap * kProgressFactor) {
      if (no_progress > 1) {
        stop.stalled = true;
        return stop;
      }
      ++no_progress;
    } else {
      no_progress = 0;
    }
    if (k == options.max_iterations) return stop;
    prev_gap = gap;
  }
}

// The weighting efficiency in percent (Kish's effective sample size as a share of n):
// (S · S) / (Q · n) · 100, in that order, S the sum of the weights and Q the sum of their
// squares as the caller took them; 0.0 when Q is 0. Weights near the largest doubles
// overflow S · S or Q · n (a NaN or a 0 for an efficiency); then the two sums are taken
// again, in the order of `weights`, over each weight times 2^-k, k the exponent of the
// largest weight, so that no scaled weight exceeds 1: a power of two changes no ratio, and
// whenever the plain formula gives a number the result is its bits.
template <class Weights>
double kish_efficiency(double s, double q, double n, double largest, const Weights& weights) {
  if (q == 0.0) return 0.0;
  const double plain = (s * s) / (q * n) * 100.0;
  if ((std::isfinite(s * s) && std::isfinite(q * n)) || !std::isfinite(largest) || !(largest > 0.0)) return plain;
  int k = 0;
  (void)std::frexp(largest, &k);
  double s2 = 0.0;
  double q2 = 0.0;
  for (const double x : weights) {
    const double y = std::ldexp(x, -k);
    s2 += y;
    q2 += y * y;
  }
  return q2 == 0.0 ? 0.0 : (s2 * s2) / (q2 * n) * 100.0;
}

}  // namespace quelm::engine
