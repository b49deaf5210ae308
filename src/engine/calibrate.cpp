// Calibration by damped Newton steps on the dual (calibrate.hpp): the distance functions,
// the blocked sums over units, the dense p×p solves and the collinearity check.
#include "engine/calibrate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

namespace quelm::engine::calibration {

namespace {

// log(1 + e^s) without overflow, as Distance::at_as computes it.
double softplus(double s) {
  return (s > 0.0 ? s : 0.0) + elementary::log1p_unit(elementary::exp_of(-std::fabs(s)));
}

// Units per block of the sums; the blocks are fixed by the units and the design alone.
constexpr size_t kBlockUnits = size_t{1} << 16;
// At most this many doubles of partial sums over all blocks.
constexpr size_t kPartialLimit = size_t{1} << 24;

// The linear predictors η of n units: the offset of the unit's cell (offsets[cells] = 0 for
// a unit that takes no part) plus λ_k z_k over the q dense columns in column order; a loop
// the compiler vectorises for q up to 4 (the same bits as one unit at a time).
QUELM_VECTOR_CLONES void linear_predictors(size_t n, uint32_t cells, const uint32_t* __restrict cell,
                                           const double* __restrict offsets, size_t q, const double* __restrict lam,
                                           const double* const* dense, double* __restrict eta) {
  auto offset_of = [&](size_t i) {
    const uint32_t c = cell[i];
    return offsets[c < cells ? c : cells];
  };
  switch (q) {
    case 0:
      for (size_t i = 0; i < n; ++i) eta[i] = offset_of(i);
      return;
    case 1: {
      const double l0 = lam[0];
      const double* __restrict z0 = dense[0];
      for (size_t i = 0; i < n; ++i) {
        double e = offset_of(i);
        e += l0 * z0[i];
        eta[i] = e;
      }
      return;
    }
    case 2: {
      const double l0 = lam[0], l1 = lam[1];
      const double* __restrict z0 = dense[0];
      const double* __restrict z1 = dense[1];
      for (size_t i = 0; i < n; ++i) {
        double e = offset_of(i);
        e += l0 * z0[i];
        e += l1 * z1[i];
        eta[i] = e;
      }
      return;
    }
    case 3: {
      const double l0 = lam[0], l1 = lam[1], l2 = lam[2];
      const double* __restrict z0 = dense[0];
      const double* __restrict z1 = dense[1];
      const double* __restrict z2 = dense[2];
      for (size_t i = 0; i < n; ++i) {
        double e = offset_of(i);
        e += l0 * z0[i];
        e += l1 * z1[i];
        e += l2 * z2[i];
        eta[i] = e;
      }
      return;
    }
    default:
      for (size_t i = 0; i < n; ++i) eta[i] = offset_of(i);
      for (size_t k = 0; k < q; ++k) {
        const double l = lam[k];
        const double* __restrict z = dense[k];
        for (size_t i = 0; i < n; ++i) eta[i] += l * z[i];
      }
      return;
  }
}

using Lanes4 = double __attribute__((vector_size(32)));

// The units [0, n) of a chunk added to the sums with two dense columns z0, z1, in unit
// order: per cell (4 sums a cell) Σ dg, Σ ds, Σ ds z0, Σ ds z1; dense[0..5] Σ dg z0,
// Σ dg z1, Σ ds z0 z0, Σ ds z0 z1, Σ ds z1 z1 and Σ di. Every sum is the one a unit-by-unit
// loop makes (each is a lane of its own, added in unit order); the four sums of a cell and
// four of the dense ones are added as one vector of four lanes.
QUELM_VECTOR_CLONES void add_units_2(size_t n, uint32_t cells, const uint32_t* __restrict cell,
                                     const double* __restrict d, const double* __restrict dg,
                                     const double* __restrict ds, const double* __restrict di,
                                     const double* __restrict z0, const double* __restrict z1, double* cell_sums,
                                     double* __restrict dense) {
  Lanes4 cross = {dense[0], dense[1], dense[2], dense[3]};
  double z11 = dense[4], integral = dense[5];
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = cell[i];
    if (c >= cells || d[i] == 0.0) continue;
    const double g = dg[i], s = ds[i], a = z0[i], b = z1[i];
    const double sa = s * a, sb = s * b;
    double* sums = cell_sums + 4 * size_t{c};
    const Lanes4 unit = {g, s, sa, sb};
    // Read and written by memcpy (no alignment asked of the sums, no vector passed to a
    // function).
    Lanes4 cell_lanes;
    std::memcpy(&cell_lanes, sums, sizeof cell_lanes);
    cell_lanes += unit;
    std::memcpy(sums, &cell_lanes, sizeof cell_lanes);
    const Lanes4 left = {g, g, sa, sa};
    const Lanes4 right = {a, b, a, b};
    cross += left * right;
    z11 += sb * b;
    integral += di[i];
  }
  for (size_t k = 0; k < 4; ++k) dense[k] = cross[k];
  dense[4] = z11;
  dense[5] = integral;
}

// The sums of one pass over the units at λ.
struct Pass {
  std::vector<double> fitted;    // Σ D g x, per constraint
  std::vector<double> watched;   // Σ D g, per watched total of the design
  std::vector<double> jacobian;  // Σ D F'(η) x x', p×p, row-major
  double integral = 0.0;         // Σ D G(η)
  bool finite = true;
};

class Evaluator {
 public:
  Evaluator(const Design& design, const Distance& distance, const ParallelFor& parallel)
      : design_(design), distance_(distance), parallel_(parallel) {
    cells_ = design.cells;
    q_ = design.dense_columns.size();
    stride_ = cells_ * (2 + q_) + q_ + q_ * q_ + 1;
    size_t blocks = (design.units + kBlockUnits - 1) / kBlockUnits;
    if (blocks == 0) blocks = 1;
    if (blocks * stride_ > kPartialLimit) blocks = std::max<size_t>(1, kPartialLimit / stride_);
    block_units_ = (design.units + blocks - 1) / blocks;
    if (block_units_ == 0) block_units_ = 1;
    blocks_ = (design.units + block_units_ - 1) / block_units_;
    partial_.resize(std::max<size_t>(blocks_, 1) * stride_);
  }

  Pass run(const std::vector<double>& lambda) {
    // The cells' offsets and a 0 after them, for the units that take no part.
    std::vector<double> offset = cell_offsets(design_, lambda);
    offset.push_back(0.0);
    std::vector<double> dense_lambda(q_);
    for (size_t k = 0; k < q_; ++k) dense_lambda[k] = lambda[design_.dense_columns[k]];
    std::fill(partial_.begin(), partial_.end(), 0.0);
    // At λ = 0 (every bit 0) every unit's η is +0 (the offsets are sums of +0 and the dense
    // parts products of +0 with finite values), so the distance is evaluated once for all.
    bool zero = true;
    for (double l : lambda) zero = zero && std::bit_cast<uint64_t>(l) == 0;
    std::optional<Distance::At> at_zero;
    if (zero) at_zero = distance_.at(0.0);
    parallel_(blocks_, [&](size_t b) { run_block(b, offset, dense_lambda, at_zero); });
    // The blocks' partial sums, added in block order.
    std::vector<double> total(stride_, 0.0);
    for (size_t b = 0; b < blocks_; ++b) {
      const double* part = partial_.data() + b * stride_;
      for (size_t i = 0; i < stride_; ++i) total[i] += part[i];
    }
    const size_t p = design_.constraints;
    Pass out;
    out.fitted.assign(p, 0.0);
    out.jacobian.assign(p * p, 0.0);
    // Per cell, 2 + q sums: Σ D g, Σ D F', then Σ D F' z of each dense column.
    const size_t cell_stride = 2 + q_;
    const double* d_g = total.data() + cells_ * cell_stride;
    const double* d_slope_zz = d_g + q_;
    out.integral = total[stride_ - 1];
    double* jac = out.jacobian.data();
    for (size_t c = 0; c < cells_; ++c) {
      for (uint32_t i = design_.cell_start[c]; i < design_.cell_start[c + 1]; ++i) {
        const uint32_t a = design_.cell_columns[i];
        const double* cell_sums = total.data() + c * cell_stride;
        out.fitted[a] += cell_sums[0];
        for (uint32_t j = design_.cell_start[c]; j < design_.cell_start[c + 1]; ++j) {
          jac[a * p + design_.cell_columns[j]] += cell_sums[1];
        }
        for (size_t k = 0; k < q_; ++k) {
          const uint32_t b = design_.dense_columns[k];
          jac[a * p + b] += cell_sums[2 + k];
          jac[b * p + a] += cell_sums[2 + k];
        }
      }
    }
    for (size_t k = 0; k < q_; ++k) {
      const uint32_t a = design_.dense_columns[k];
      out.fitted[a] += d_g[k];
      for (size_t l = k; l < q_; ++l) {
        const uint32_t b = design_.dense_columns[l];
        jac[a * p + b] += d_slope_zz[k * q_ + l];
        if (l != k) jac[b * p + a] += d_slope_zz[k * q_ + l];
      }
    }
    const size_t n_watched = design_.watch_totals.size();
    out.watched.assign(n_watched, 0.0);
    for (size_t j = 0; j < n_watched; ++j) {
      double w = 0.0;
      if (j + 1 < design_.watch_start.size()) {
        for (uint32_t i = design_.watch_start[j]; i < design_.watch_start[j + 1]; ++i) {
          w += total[design_.watch_cells[i] * cell_stride];
        }
      }
      if (j + 1 < design_.watch_term_start.size()) {
        for (uint32_t i = design_.watch_term_start[j]; i < design_.watch_term_start[j + 1]; ++i) {
          const double f = out.fitted[design_.watch_terms[i]];
          w += design_.watch_minus[i] ? -f : f;
        }
      }
      out.watched[j] = w;
    }
    out.finite = std::isfinite(out.integral);
    for (double v : out.fitted) out.finite = out.finite && std::isfinite(v);
    for (double v : out.jacobian) out.finite = out.finite && std::isfinite(v);
    return out;
  }

 private:
  using AtZero = std::optional<Distance::At>;

  void run_block(size_t b, const std::vector<double>& offset, const std::vector<double>& dense_lambda,
                 const AtZero& at_zero) {
    switch (distance_.method) {
      case Method::Linear: return run_block_as<Method::Linear>(b, offset, dense_lambda, at_zero);
      case Method::Raking: return run_block_as<Method::Raking>(b, offset, dense_lambda, at_zero);
      case Method::Logit: return run_block_as<Method::Logit>(b, offset, dense_lambda, at_zero);
    }
  }

  template <Method M>
  void run_block_as(size_t b, const std::vector<double>& offset, const std::vector<double>& dense_lambda,
                    const AtZero& at_zero) {
    switch (q_) {
      case 0: return run_block_with<M, 0>(b, offset, dense_lambda, at_zero);
      case 1: return run_block_with<M, 1>(b, offset, dense_lambda, at_zero);
      case 2: return run_block_with<M, 2>(b, offset, dense_lambda, at_zero);
      case 3: return run_block_with<M, 3>(b, offset, dense_lambda, at_zero);
      case 4: return run_block_with<M, 4>(b, offset, dense_lambda, at_zero);
      default: return run_block_with<M, kAnyDense>(b, offset, dense_lambda, at_zero);
    }
  }

  static constexpr size_t kAnyDense = SIZE_MAX;
  // Units read and evaluated at a time within a block.
  static constexpr size_t kChunk = 512;

  // One block's sums for the method M and Q dense columns (kAnyDense: q_ of them, read at
  // run time). Every sum adds the block's units in unit order, whatever Q. The units are
  // taken kChunk at a time (from the design's own arrays, or filled into buffers that stay
  // in the first-level cache); for logit the
  // distance is evaluated over a whole chunk first (a loop the compiler vectorises), then
  // the chunk's units are added to the sums one by one. With at_zero (λ = 0) the distance
  // is that one value for every unit: the same products, without η.
  template <Method M, size_t Q>
  void run_block_with(size_t b, const std::vector<double>& offset, const std::vector<double>& dense_lambda,
                      const AtZero& at_zero) {
    const size_t from = b * block_units_;
    const size_t to = std::min(design_.units, from + block_units_);
    Scratch& scratch = scratch_of();
    scratch.d.resize(kChunk);
    scratch.cell.resize(kChunk);
    scratch.dense.resize(kChunk * q_);
    scratch.dense_ptr.resize(q_);
    scratch.eta.resize(kChunk);
    scratch.dg.resize(kChunk);
    scratch.ds.resize(kChunk);
    scratch.di.resize(kChunk);
    for (size_t k = 0; k < q_; ++k) scratch.dense_ptr[k] = scratch.dense.data() + k * kChunk;
    scratch.dense_view.resize(q_);
    const double** dense_view = scratch.dense_view.data();
    const uint32_t cells = static_cast<uint32_t>(cells_);
    double* eta_buf = scratch.eta.data();
    double* dg_buf = scratch.dg.data();
    double* ds_buf = scratch.ds.data();
    double* di_buf = scratch.di.data();
    double* part = partial_.data() + b * stride_;
    // Per cell 2 + q sums (g, slope, slope times each dense column), then the dense sums.
    double* cell_sums = part;
    const size_t cell_stride = 2 + q_;
    double* d_g_out = cell_sums + cells_ * cell_stride;
    double* d_slope_zz_out = d_g_out + q_;
    const double* offsets = offset.data();
    double integral = 0.0;
    constexpr bool kFixed = Q != kAnyDense;
    const size_t q = kFixed ? Q : q_;
    // The dense sums in locals when Q is known: the same additions in the same order, kept
    // in registers.
    double lam_fixed[kFixed && Q > 0 ? Q : 1];
    double d_g_fixed[kFixed && Q > 0 ? Q : 1] = {};
    double d_slope_zz_fixed[kFixed && Q > 0 ? Q * Q : 1] = {};
    double* lam = kFixed ? lam_fixed : nullptr;
    double* d_g = kFixed ? d_g_fixed : d_g_out;
    double* d_slope_zz = kFixed ? d_slope_zz_fixed : d_slope_zz_out;
    if constexpr (kFixed) {
      for (size_t k = 0; k < Q; ++k) lam[k] = dense_lambda[k];
    } else {
      lam = const_cast<double*>(dense_lambda.data());
    }
    for (size_t chunk = from; chunk < to; chunk += kChunk) {
      const size_t n = std::min(kChunk, to - chunk);
      const double* d_buf = nullptr;
      const uint32_t* cell_buf = nullptr;
      if (!design_.view || !design_.view(chunk, chunk + n, &d_buf, &cell_buf, dense_view)) {
        design_.fill(chunk, chunk + n, scratch.d.data(), scratch.cell.data(), scratch.dense_ptr.data());
        d_buf = scratch.d.data();
        cell_buf = scratch.cell.data();
        for (size_t k = 0; k < q_; ++k) dense_view[k] = scratch.dense_ptr[k];
      }
      const double* const* dense_ptr = dense_view;
      if (at_zero) {
        const double g0 = at_zero->g, slope0 = at_zero->slope, integral0 = at_zero->integral;
        for (size_t i = 0; i < n; ++i) {
          dg_buf[i] = d_buf[i] * g0;
          ds_buf[i] = d_buf[i] * slope0;
          di_buf[i] = d_buf[i] * integral0;
        }
      } else {
        linear_predictors(n, cells, cell_buf, offsets, q, lam, dense_ptr, eta_buf);
        if constexpr (M == Method::Logit) {
          distance_.logit_terms(n, eta_buf, d_buf, dg_buf, ds_buf, di_buf);
        } else {
          for (size_t i = 0; i < n; ++i) {
            const Distance::At at = distance_.at_as<M>(eta_buf[i]);
            dg_buf[i] = d_buf[i] * at.g;
            ds_buf[i] = d_buf[i] * at.slope;
            di_buf[i] = d_buf[i] * at.integral;
          }
        }
      }
      // The chunk's units added to the sums in unit order. With Q known the dense sums and
      // the columns' pointers are locals, which the compiler keeps in registers.
      if constexpr (Q == 2) {
        double dense_sums[6] = {d_g_fixed[0], d_g_fixed[1], d_slope_zz_fixed[0], d_slope_zz_fixed[1],
                                d_slope_zz_fixed[3], integral};
        add_units_2(n, cells, cell_buf, d_buf, dg_buf, ds_buf, di_buf, dense_ptr[0], dense_ptr[1], cell_sums,
                    dense_sums);
        d_g_fixed[0] = dense_sums[0];
        d_g_fixed[1] = dense_sums[1];
        d_slope_zz_fixed[0] = dense_sums[2];
        d_slope_zz_fixed[1] = dense_sums[3];
        d_slope_zz_fixed[3] = dense_sums[4];
        integral = dense_sums[5];
      } else if constexpr (kFixed) {
        const double* zp[Q > 0 ? Q : 1];
        for (size_t k = 0; k < Q; ++k) zp[k] = dense_ptr[k];
        for (size_t i = 0; i < n; ++i) {
          const uint32_t c = cell_buf[i];
          if (c >= cells || d_buf[i] == 0.0) continue;
          const double dg = dg_buf[i];
          const double ds = ds_buf[i];
          double* sums = cell_sums + c * (2 + Q);
          sums[0] += dg;
          sums[1] += ds;
          integral += di_buf[i];
          double zz[Q > 0 ? Q : 1];
          for (size_t k = 0; k < Q; ++k) zz[k] = zp[k][i];
          for (size_t k = 0; k < Q; ++k) {
            const double dsz = ds * zz[k];
            sums[2 + k] += dsz;
            d_g_fixed[k] += dg * zz[k];
            for (size_t l = k; l < Q; ++l) d_slope_zz_fixed[k * Q + l] += dsz * zz[l];
          }
        }
      } else {
        for (size_t i = 0; i < n; ++i) {
          const uint32_t c = cell_buf[i];
          if (c >= cells || d_buf[i] == 0.0) continue;
          const double dg = dg_buf[i];
          const double ds = ds_buf[i];
          double* sums = cell_sums + c * cell_stride;
          sums[0] += dg;
          sums[1] += ds;
          integral += di_buf[i];
          for (size_t k = 0; k < q; ++k) {
            const double z = dense_ptr[k][i];
            const double dsz = ds * z;
            sums[2 + k] += dsz;
            d_g[k] += dg * z;
            for (size_t l = k; l < q; ++l) d_slope_zz[k * q + l] += dsz * dense_ptr[l][i];
          }
        }
      }
    }
    if constexpr (kFixed) {
      for (size_t k = 0; k < Q; ++k) {
        d_g_out[k] = d_g[k];
        for (size_t l = k; l < Q; ++l) d_slope_zz_out[k * Q + l] = d_slope_zz[k * Q + l];
      }
    }
    part[stride_ - 1] = integral;
  }

  // Each thread's buffers for the units of its block, kept from block to block.
  struct Scratch {
    std::vector<double> d, dense, eta, dg, ds, di;
    std::vector<uint32_t> cell;
    std::vector<double*> dense_ptr;
    std::vector<const double*> dense_view;
  };
  static Scratch& scratch_of() {
    thread_local Scratch scratch;
    return scratch;
  }

  const Design& design_;
  const Distance& distance_;
  const ParallelFor& parallel_;
  size_t cells_ = 0, q_ = 0, stride_ = 0, block_units_ = 1, blocks_ = 0;
  std::vector<double> partial_;
};

// Cholesky factor (lower, row-major) of the p×p matrix a; false when a pivot is not
// positive.
bool cholesky(std::vector<double>& a, size_t p) {
  for (size_t j = 0; j < p; ++j) {
    double s = a[j * p + j];
    for (size_t k = 0; k < j; ++k) s -= a[j * p + k] * a[j * p + k];
    if (!(s > 0.0) || !std::isfinite(s)) return false;
    const double l = std::sqrt(s);
    a[j * p + j] = l;
    for (size_t i = j + 1; i < p; ++i) {
      double t = a[i * p + j];
      for (size_t k = 0; k < j; ++k) t -= a[i * p + k] * a[j * p + k];
      a[i * p + j] = t / l;
    }
  }
  return true;
}

// Solves L L' x = b in place.
void cholesky_solve(const std::vector<double>& l, size_t p, std::vector<double>& b) {
  for (size_t i = 0; i < p; ++i) {
    double s = b[i];
    for (size_t k = 0; k < i; ++k) s -= l[i * p + k] * b[k];
    b[i] = s / l[i * p + i];
  }
  for (size_t i = p; i-- > 0;) {
    double s = b[i];
    for (size_t k = i + 1; k < p; ++k) s -= l[k * p + i] * b[k];
    b[i] = s / l[i * p + i];
  }
}

// The constraints of the first linear dependency among the columns of the scaled matrix
// a (unit diagonal, zero for a column that is 0 on every unit), in column order; empty
// when there is none.
std::vector<size_t> first_dependency(const std::vector<double>& a, const std::vector<double>& diag, size_t p) {
  constexpr double kPivot = 1e-9;
  std::vector<size_t> kept;       // independent columns so far
  std::vector<double> l;          // their Cholesky factor, kept.size() squared, row-major
  for (size_t k = 0; k < p; ++k) {
    if (!(diag[k] > 0.0)) return {k};
    const size_t m = kept.size();
    std::vector<double> y(m);
    for (size_t i = 0; i < m; ++i) {
      double s = a[kept[i] * p + k];
      for (size_t j = 0; j < i; ++j) s -= l[i * m + j] * y[j];
      y[i] = s / l[i * m + i];
    }
    double pivot = 1.0;
    for (double v : y) pivot -= v * v;
    if (pivot <= kPivot) {
      // x_k = Σ β_j x_j over the kept columns: β = L'^-1 y.
      std::vector<double> beta(y);
      for (size_t i = m; i-- > 0;) {
        double s = beta[i];
        for (size_t j = i + 1; j < m; ++j) s -= l[j * m + i] * beta[j];
        beta[i] = s / l[i * m + i];
      }
      double largest = 0.0;
      for (double v : beta) largest = std::max(largest, std::fabs(v));
      std::vector<size_t> out;
      for (size_t i = 0; i < m; ++i) {
        if (std::fabs(beta[i]) > 1e-6 * largest) out.push_back(kept[i]);
      }
      out.push_back(k);
      std::sort(out.begin(), out.end());
      return out;
    }
    // Grow the factor by one row and column.
    std::vector<double> grown((m + 1) * (m + 1), 0.0);
    for (size_t i = 0; i < m; ++i) {
      for (size_t j = 0; j <= i; ++j) grown[i * (m + 1) + j] = l[i * m + j];
    }
    for (size_t j = 0; j < m; ++j) grown[m * (m + 1) + j] = y[j];
    grown[m * (m + 1) + m] = std::sqrt(pivot);
    l = std::move(grown);
    kept.push_back(k);
  }
  return {};
}

double max_gap(const std::vector<double>& totals, const std::vector<double>& fitted) {
  double gap = 0.0;
  for (size_t k = 0; k < totals.size(); ++k) {
    const double g = std::fabs(totals[k] - fitted[k]) / (1.0 + std::fabs(totals[k]));
    gap = std::isnan(g) ? g : std::max(gap, g);
    if (std::isnan(gap)) break;
  }
  return gap;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

void Distance::prepare() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  switch (method) {
    case Method::Linear:
      hi_ = upper - 1.0;
      lo_ = lower - 1.0;
      break;
    case Method::Raking:
      hi_ = std::isfinite(upper) ? std::log(upper) : inf;
      lo_ = lower > 0.0 ? std::log(lower) : -inf;
      break;
    case Method::Logit:
      scale_ = (upper - lower) / ((upper - 1.0) * (1.0 - lower));
      s0_ = std::log((1.0 - lower) / (upper - 1.0));
      soft0_ = softplus(s0_);
      break;
  }
}

namespace {

// Distance::logit_terms's loop: at_as<Method::Logit>'s arithmetic, operation for operation.
QUELM_VECTOR_CLONES void logit_loop(size_t n, double lower, double width, double scale, double s0, double soft0,
                                    const double* __restrict eta, const double* __restrict d, double* __restrict dg,
                                    double* __restrict ds, double* __restrict di) {
  const double slope_scale = scale * width;
  const double ratio = width / scale;
  for (size_t i = 0; i < n; ++i) {
    const double x = eta[i];
    const double s = s0 + scale * x;
    const double e = elementary::exp_of(-std::fabs(s));
    const double sigma = (s >= 0.0 ? 1.0 : e) / (1.0 + e);
    const double soft = (s > 0.0 ? s : 0.0) + elementary::log1p_unit(e);
    dg[i] = d[i] * (lower + width * sigma);
    ds[i] = d[i] * (slope_scale * (sigma * (1.0 - sigma)));
    di[i] = d[i] * (lower * x + ratio * (soft - soft0));
  }
}

QUELM_VECTOR_CLONES void logit_g_loop(size_t n, double lower, double width, double scale, double s0,
                                      const double* __restrict eta, double* __restrict g) {
  for (size_t i = 0; i < n; ++i) {
    const double s = s0 + scale * eta[i];
    const double e = elementary::exp_of(-std::fabs(s));
    const double sigma = (s >= 0.0 ? 1.0 : e) / (1.0 + e);
    g[i] = lower + width * sigma;
  }
}

}  // namespace

void Distance::logit_g(size_t n, const double* eta, double* g) const {
  logit_g_loop(n, lower, upper - lower, scale_, s0_, eta, g);
}

void Distance::logit_terms(size_t n, const double* eta, const double* d, double* dg, double* ds, double* di) const {
  logit_loop(n, lower, upper - lower, scale_, s0_, soft0_, eta, d, dg, ds, di);
}

Distance::At Distance::at(double eta) const {
  switch (method) {
    case Method::Linear: return at_as<Method::Linear>(eta);
    case Method::Raking: return at_as<Method::Raking>(eta);
    case Method::Logit: return at_as<Method::Logit>(eta);
  }
  return At{};
}

double Distance::g(double eta) const {
  switch (method) {
    case Method::Linear: return g_as<Method::Linear>(eta);
    case Method::Raking: return g_as<Method::Raking>(eta);
    case Method::Logit: return g_as<Method::Logit>(eta);
  }
  return 1.0;
}

std::vector<double> cell_offsets(const Design& design, const std::vector<double>& lambda) {
  std::vector<double> offset(design.cells, 0.0);
  for (size_t c = 0; c < design.cells; ++c) {
    double s = 0.0;
    for (uint32_t i = design.cell_start[c]; i < design.cell_start[c + 1]; ++i) s += lambda[design.cell_columns[i]];
    offset[c] = s;
  }
  return offset;
}

Solution solve(const Design& design, const std::vector<double>& totals, const Distance& distance,
               const Options& options, const ParallelFor& parallel) {
  const size_t p = design.constraints;
  Solution out;
  out.lambda.assign(p, 0.0);
  Evaluator evaluator(design, distance, parallel);
  Pass pass = evaluator.run(out.lambda);
  if (p == 0) {
    out.converged = true;
    return out;
  }
  // Every column scaled to unit diagonal at λ = 0 (the design's own Σ D x²).
  std::vector<double> diag(p), scale(p);
  for (size_t k = 0; k < p; ++k) {
    diag[k] = pass.jacobian[k * p + k];
    scale[k] = diag[k] > 0.0 ? 1.0 / std::sqrt(diag[k]) : 1.0;
  }
  auto scaled = [&](const std::vector<double>& j) {
    std::vector<double> a(p * p);
    for (size_t r = 0; r < p; ++r) {
      for (size_t c = 0; c < p; ++c) a[r * p + c] = j[r * p + c] * scale[r] * scale[c];
    }
    return a;
  };
  out.collinear = first_dependency(scaled(pass.jacobian), diag, p);
  if (!out.collinear.empty()) return out;

  std::vector<double> residual(p);
  auto residual_of = [&](const Pass& at) {
    for (size_t k = 0; k < p; ++k) residual[k] = totals[k] - at.fitted[k];
  };
  residual_of(pass);
  // The largest gap over the constraints and the watched totals.
  auto gap_of = [&](const Pass& at) {
    const double watched = max_gap(design.watch_totals, at.watched);
    const double constraints = max_gap(totals, at.fitted);
    return std::isnan(watched) ? watched : std::isnan(constraints) ? constraints : std::max(constraints, watched);
  };
  out.max_gap = gap_of(pass);
  double dual = pass.integral - dot(out.lambda, totals);
  while (true) {
    if (out.max_gap < options.tolerance) {
      out.converged = true;
      break;
    }
    if (out.iterations >= options.max_iterations) break;
    // The Newton direction, from the scaled system (with a ridge while it is singular).
    const std::vector<double> base = scaled(pass.jacobian);
    double largest = 0.0;
    for (size_t k = 0; k < p; ++k) largest = std::max(largest, base[k * p + k]);
    std::vector<double> factor;
    bool factored = false;
    for (double ridge = 0.0; ridge < 1e6 * std::max(1.0, largest) && !factored;
         ridge = ridge == 0.0 ? 1e-12 * std::max(1.0, largest) : ridge * 100.0) {
      factor = base;
      for (size_t k = 0; k < p; ++k) factor[k * p + k] += ridge;
      factored = cholesky(factor, p);
    }
    if (!factored) break;
    std::vector<double> step(p);
    for (size_t k = 0; k < p; ++k) step[k] = residual[k] * scale[k];
    cholesky_solve(factor, p, step);
    for (size_t k = 0; k < p; ++k) step[k] *= scale[k];
    const double slope = dot(residual, step);  // −∇Φ'step
    // Halve the step until the dual falls enough (or, where its change is lost in
    // rounding, the gap falls).
    bool accepted = false;
    double t = 1.0;
    for (int halving = 0; halving < 40 && !accepted; ++halving, t *= 0.5) {
      std::vector<double> trial(p);
      for (size_t k = 0; k < p; ++k) trial[k] = out.lambda[k] + t * step[k];
      Pass next = evaluator.run(trial);
      if (!next.finite) continue;
      const double next_dual = next.integral - dot(trial, totals);
      const double next_gap = gap_of(next);
      if (std::isnan(next_dual) || std::isnan(next_gap)) continue;
      const double noise = 1e-12 * (std::fabs(next.integral) + std::fabs(dot(trial, totals)));
      const bool armijo = next_dual <= dual - 1e-4 * t * slope;
      const bool flat = std::fabs(next_dual - dual) <= noise && next_gap < out.max_gap;
      if (armijo || flat) {
        accepted = true;
        out.lambda = std::move(trial);
        pass = std::move(next);
        dual = next_dual;
        out.max_gap = next_gap;
        residual_of(pass);
      }
    }
    if (!accepted) break;
    ++out.iterations;
  }
  return out;
}

}  // namespace quelm::engine::calibration
