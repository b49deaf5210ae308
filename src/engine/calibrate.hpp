// Calibration of design weights to known totals (Deville & Särndal 1992): the g-weights
// g_u = F(x_u'λ) of units u with design weights D_u and auxiliary vectors x_u such that
// Σ_u D_u g_u x_u = T, for the distance functions linear, raking and logit, with optional
// bounds on g.
//
// What it promises:
//  * λ is found by damped Newton steps on the convex dual Φ(λ) = Σ D G(x'λ) − λ'T
//    (G' = F): each step solves the p×p system of the Jacobian Σ D F'(η) x x' (a tiny ridge
//    is added when clipped units make it singular), and is halved until Φ falls enough.
//    Bounded raking and linear calibration so converge whenever weights within the
//    bounds meet the totals. Unbounded linear calibration is met in one step.
//  * The stopping rule is max_k |r_k| / (1 + |T_k|) < tolerance (r = T − Σ D g x), over the
//    constraints and the design's watched totals; a run that reaches max_iterations first
//    is a result marked not converged.
//  * Auxiliaries that are collinear on the units at λ = 0 are refused, naming the
//    constraints of the first dependency found.
//  * Sums over units run in fixed blocks of units whose partial sums are added in block
//    order, so the result has the same bits whatever the number of threads.
//
// The design keeps what calibration on categorical margins makes cheap: a unit's
// categorical part is the cell it belongs to (the constraints whose x is 1 for every unit
// of the cell), and only its dense part (continuous columns, or everything for cluster
// means) is read per unit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "engine/elementary.hpp"

namespace quelm::engine::calibration {

enum class Method : uint8_t { Linear, Raking, Logit };

// A unit whose cell is kNoCell (or any number not below the design's cells) takes no part.
inline constexpr uint32_t kNoCell = UINT32_MAX;

// The distance function F (g = F(η)), its derivative and its integral G(η) = ∫_0^η F.
struct Distance {
  Method method = Method::Linear;
  double lower = -std::numeric_limits<double>::infinity();  // bounds on g (infinite: none)
  double upper = std::numeric_limits<double>::infinity();

  struct At {
    double g = 1.0;
    double slope = 1.0;     // F'(η), 0 where g is clipped
    double integral = 0.0;  // G(η)
  };
  // Sets the constants that at() reads; call it after setting method and bounds.
  void prepare();
  At at(double eta) const;
  // g alone (the same bits as at(eta).g, without the integral's logarithm).
  double g(double eta) const;
  // at() and g() for a method known where they are called (M must be `method`), inlined
  // into the loops over units.
  template <Method M>
  At at_as(double eta) const;
  template <Method M>
  double g_as(double eta) const;
  // For logit, over n units with linear predictors eta and design weights d: dg = d g,
  // ds = d F'(eta) and di = d G(eta), the same bits as d times at(eta)'s (a loop the
  // compiler vectorises).
  void logit_terms(size_t n, const double* eta, const double* d, double* dg, double* ds, double* di) const;
  // For logit, g = g(eta) of n units, the same bits as g_as<Method::Logit> (vectorised).
  void logit_g(size_t n, const double* eta, double* g) const;

 private:
  double hi_ = 0.0, lo_ = 0.0;                 // η where g reaches the upper, lower bound
  double scale_ = 1.0, s0_ = 0.0, soft0_ = 0.0;  // logit: A, log(b / a), softplus(s0)
};

template <Method M>
[[gnu::always_inline]] inline Distance::At Distance::at_as(double eta) const {
  At out;
  if constexpr (M == Method::Linear) {
    if (eta > hi_) {
      out.g = upper;
      out.slope = 0.0;
      out.integral = hi_ + 0.5 * (hi_ * hi_) + upper * (eta - hi_);
    } else if (eta < lo_) {
      out.g = lower;
      out.slope = 0.0;
      out.integral = lo_ + 0.5 * (lo_ * lo_) + lower * (eta - lo_);
    } else {
      out.g = 1.0 + eta;
      out.slope = 1.0;
      out.integral = eta + 0.5 * (eta * eta);
    }
  } else if constexpr (M == Method::Raking) {
    if (eta > hi_) {
      out.g = upper;
      out.slope = 0.0;
      out.integral = (upper - 1.0) + upper * (eta - hi_);
    } else if (eta < lo_) {
      out.g = lower;
      out.slope = 0.0;
      out.integral = (lower - 1.0) + lower * (eta - lo_);
    } else {
      const double e = std::expm1(eta);
      out.g = 1.0 + e;
      out.slope = out.g;
      out.integral = e;
    }
  } else {
    // g = L + (U − L) σ(s), s = log(b / a) + A η, a = U − 1, b = 1 − L,
    // A = (U − L) / (a b); G = L η + (U − L) / A (softplus(s) − softplus(s at 0)).
    // One exponential serves σ and softplus: e = exp(−|s|) (exp and log1p of our own,
    // the same bits in a vectorised loop and here).
    const double width = upper - lower;
    const double s = s0_ + scale_ * eta;
    const double e = elementary::exp_of(-std::fabs(s));
    const double sigma = (s >= 0.0 ? 1.0 : e) / (1.0 + e);
    const double soft = (s > 0.0 ? s : 0.0) + elementary::log1p_unit(e);
    out.g = lower + width * sigma;
    out.slope = scale_ * width * (sigma * (1.0 - sigma));
    out.integral = lower * eta + (width / scale_) * (soft - soft0_);
  }
  return out;
}

template <Method M>
[[gnu::always_inline]] inline double Distance::g_as(double eta) const {
  if constexpr (M == Method::Logit) {
    const double width = upper - lower;
    const double s = s0_ + scale_ * eta;
    const double e = elementary::exp_of(-std::fabs(s));
    const double sigma = (s >= 0.0 ? 1.0 : e) / (1.0 + e);
    return lower + width * sigma;
  } else if constexpr (M == Method::Raking) {
    if (eta > hi_) return upper;
    if (eta < lo_) return lower;
    return 1.0 + std::expm1(eta);
  } else {
    if (eta > hi_) return upper;
    if (eta < lo_) return lower;
    return 1.0 + eta;
  }
}

// The units of one calibration.
struct Design {
  size_t constraints = 0;  // p
  size_t units = 0;
  // Cells: the constraints whose x is 1 on every unit of the cell (CSR: cell c lists
  // cell_columns[cell_start[c], cell_start[c + 1])).
  size_t cells = 1;
  std::vector<uint32_t> cell_start{0, 0};
  std::vector<uint32_t> cell_columns;
  // The constraint of each dense column.
  std::vector<uint32_t> dense_columns;
  // Totals that are met with the constraints but are none of them (a margin's category
  // left out beside the intercept): total j is Σ D g over the units of the cells
  // watch_cells[watch_start[j], watch_start[j + 1]), plus sign × the fitted total of each
  // constraint watch_terms[watch_term_start[j], watch_term_start[j + 1]) (sign −1 where
  // watch_minus is set, else +1), with the target watch_totals[j]. The stopping rule holds
  // them to the tolerance as it holds the constraints.
  std::vector<uint32_t> watch_start{0};
  std::vector<uint32_t> watch_cells;
  std::vector<uint32_t> watch_term_start{0};
  std::vector<uint32_t> watch_terms;
  std::vector<uint8_t> watch_minus;
  std::vector<double> watch_totals;
  // Fills, for the units [from, to): d[i] (the design weight), cell[i] (kNoCell: the unit
  // takes no part) and dense[k][i] for every dense column k. Called from several threads
  // at once, on disjoint ranges.
  std::function<void(size_t from, size_t to, double* d, uint32_t* cell, double* const* dense)> fill;
  // Optional, where the units' d, cells and dense columns are arrays already: points d,
  // cell and dense[k] (every dense column) at the values of the units [from, to) and
  // returns true; false leaves them to fill. A unit whose cell is not below `cells` takes
  // no part, whatever its d and dense values. Called from several threads at once.
  std::function<bool(size_t from, size_t to, const double** d, const uint32_t** cell, const double** dense)> view;
};

struct Options {
  uint64_t max_iterations = 50;
  double tolerance = 1e-7;
};

// Runs job(i) for every i in [0, n), possibly in parallel.
using ParallelFor = std::function<void(size_t n, const std::function<void(size_t)>& job)>;

struct Solution {
  std::vector<double> lambda;
  bool converged = false;
  uint64_t iterations = 0;
  double max_gap = 0.0;
  // Non-empty: the auxiliaries are collinear; the constraints of the first dependency
  // found (ascending). Then nothing else is set.
  std::vector<size_t> collinear;
};

Solution solve(const Design& design, const std::vector<double>& totals, const Distance& distance,
               const Options& options, const ParallelFor& parallel);

// Σ over each cell's constraints of λ: the part of η that a unit's cell gives.
std::vector<double> cell_offsets(const Design& design, const std::vector<double>& lambda);

}  // namespace quelm::engine::calibration
