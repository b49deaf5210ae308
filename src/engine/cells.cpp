// Raking on cells (cells.hpp). The state of a run is one value per cell: with a uniform
// table the weight of the cell's rows, otherwise the factor of the rows' start weights.
// What a cell adds to the sums of its categories is its mass times its value (the mass is
// its count when the value is the weight, its sum of start weights when the value is a
// factor), so every sum is the sum over the cell's respondents of their weights. All sums
// add the cells in cell order starting from 0.0 (the mean of the cap sweeps in four
// interleaved chains); the build uses -ffp-contract=off. The rules of raking themselves
// (factors and gaps, cap bounds and sweeps, when to stop) are the row engine's, from
// rules.hpp.
#include "engine/cells.hpp"

#include "engine/calibrate.hpp"

#include "engine/rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace quelm::engine {
namespace {

struct Margin {
  // The category of every cell, a cell without one (any value of `count` or more) at
  // `count`, whose factor stays 1.0: multiplying by it changes no value, so every cell can
  // be multiplied by its category's factor without a branch.
  std::vector<uint32_t> category;
  std::size_t count = 0;        // categories
  std::vector<double> targets;  // target count of each category
  std::vector<uint8_t> active;  // target count that counts, and some cell carries it
  std::vector<double> sums;
  std::vector<double> factors;
  // The cells grouped by category, each category's in cell order: the cells of category k
  // (k == count: without one) are order[start[k]] .. order[start[k + 1] - 1]. A scan that
  // sums this margin visits them so, each category's sum a chain of its own.
  std::vector<uint32_t> order;
  std::vector<uint32_t> start;
};

// The sweep over all cells, branch-free (values near a cap would make branches
// unpredictable). The sum runs in four chains (cells c with c % 4 == k in chain k, each in
// cell order), added up at the end as (s0 + s1) + (s2 + s3): a fixed order whatever the
// instruction set, so the AVX2 kernel, whose four lanes are the four chains, gives the
// same bits as the portable one.
using SweepKernel = bool (*)(double* v, const double* mass, std::size_t m, double lo, double hi, double mean,
                             double& total);

template <bool kLo, bool kHi, bool kDivide>
double sweep_one(double* v, const double* mass, std::size_t c, double lo, double hi, double mean, unsigned& hit) {
  double x = v[c];
  if constexpr (kDivide) x = x / mean;
  x = clamp_weight<kLo, kHi>(x, lo, hi, hit);
  v[c] = x;
  return mass[c] * x;
}

template <bool kLo, bool kHi, bool kDivide>
bool sweep_portable(double* v, const double* mass, std::size_t m, double lo, double hi, double mean,
                    double& total) {
  unsigned hit = 0;
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t c = 0;
  for (; c + 4 <= m; c += 4) {
    s[0] += sweep_one<kLo, kHi, kDivide>(v, mass, c, lo, hi, mean, hit);
    s[1] += sweep_one<kLo, kHi, kDivide>(v, mass, c + 1, lo, hi, mean, hit);
    s[2] += sweep_one<kLo, kHi, kDivide>(v, mass, c + 2, lo, hi, mean, hit);
    s[3] += sweep_one<kLo, kHi, kDivide>(v, mass, c + 3, lo, hi, mean, hit);
  }
  for (; c < m; ++c) s[c % 4] += sweep_one<kLo, kHi, kDivide>(v, mass, c, lo, hi, mean, hit);
  total = (s[0] + s[1]) + (s[2] + s[3]);
  return hit != 0;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(QUELM_PORTABLE_KERNELS)
#define QUELM_SWEEP_AVX2 1
using V4d = double __attribute__((vector_size(32)));
using V4i = long long __attribute__((vector_size(32)));

// The sweep with the four chains in the four lanes; clamp_weight applied lane by lane.
template <bool kLo, bool kHi, bool kDivide>
__attribute__((target("avx2"))) bool sweep_avx2(double* v, const double* mass, std::size_t m, double lo,
                                                double hi, double mean, double& total) {
  const V4d lo4 = {lo, lo, lo, lo};
  const V4d hi4 = {hi, hi, hi, hi};
  const V4d mean4 = {mean, mean, mean, mean};
  V4d s4 = {0.0, 0.0, 0.0, 0.0};
  V4i hit4 = {0, 0, 0, 0};
  std::size_t c = 0;
  for (; c + 4 <= m; c += 4) {
    V4d x;
    __builtin_memcpy(&x, v + c, sizeof x);
    if constexpr (kDivide) x = x / mean4;
    if constexpr (kHi) {
      const V4i above = x > hi4;
      hit4 |= above;
      x = reinterpret_cast<V4d>((reinterpret_cast<V4i>(hi4) & above) | (reinterpret_cast<V4i>(x) & ~above));
    }
    if constexpr (kLo) {
      const V4i below = x < lo4;
      hit4 |= below;
      x = reinterpret_cast<V4d>((reinterpret_cast<V4i>(lo4) & below) | (reinterpret_cast<V4i>(x) & ~below));
    }
    __builtin_memcpy(v + c, &x, sizeof x);
    V4d w;
    __builtin_memcpy(&w, mass + c, sizeof w);
    s4 += w * x;
  }
  unsigned hit = (hit4[0] | hit4[1] | hit4[2] | hit4[3]) != 0 ? 1u : 0u;
  double s[4] = {s4[0], s4[1], s4[2], s4[3]};
  for (; c < m; ++c) s[c % 4] += sweep_one<kLo, kHi, kDivide>(v, mass, c, lo, hi, mean, hit);
  total = (s[0] + s[1]) + (s[2] + s[3]);
  return hit != 0;
}
#endif

template <bool kLo, bool kHi, bool kDivide>
SweepKernel sweep_kernel() {
#ifdef QUELM_SWEEP_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  if (avx2) return &sweep_avx2<kLo, kHi, kDivide>;
#endif
  return &sweep_portable<kLo, kHi, kDivide>;
}

// The working vectors of a run of few cells: a thread's runs of many small groups take
// them over in turn (by swapping, and giving them back at the end) rather than allocating
// their own. A run of more cells has its own, so that no thread keeps large vectors.
constexpr std::size_t kScratchCells = 4096;
// The gaps of up to this many iterations stay in a thread's buffer after its run.
constexpr std::size_t kKeptGaps = 4096;

struct Scratch {
  std::vector<double> mass, square, low, high;
  std::vector<Margin> margins;
  std::vector<uint8_t> carried;
  std::vector<uint32_t> cursor;
};

class CellRun {
 public:
  CellRun(const CellTable& cells, const std::vector<CellMargin>& margins) : m_(cells.size()) {
    const std::size_t m = cells.size();
    if (m <= kScratchCells) {
      thread_local Scratch scratch;
      scratch_ = &scratch;
      take_scratch();
    }
    n_ = 0.0;
    for (std::size_t c = 0; c < m; ++c) n_ += cells.count[c];
    mass_.resize(m);
    square_.resize(m);
    low_.resize(m);
    high_.resize(m);
    v_.resize(m);
    for (std::size_t c = 0; c < m; ++c) {
      if (cells.uniform) {
        mass_[c] = cells.count[c];
        square_[c] = cells.count[c];
        low_[c] = 1.0;
        high_[c] = 1.0;
        v_[c] = cells.start_min[c];
      } else {
        mass_[c] = cells.start_sum[c];
        square_[c] = cells.start_square[c];
        low_[c] = cells.start_min[c];
        high_[c] = cells.start_max[c];
        v_[c] = 1.0;
      }
    }
    uniform_ = cells.uniform;
    unit_ = cells.unit;
    margins_.resize(margins.size());
    for (std::size_t j = 0; j < margins.size(); ++j) {
      const CellMargin& given = margins[j];
      Margin& mg = margins_[j];
      mg.count = given.shares.size();
      mg.category.resize(m);
      for (std::size_t c = 0; c < m; ++c) {
        const uint32_t k = given.category[c];
        mg.category[c] = k < mg.count ? k : static_cast<uint32_t>(mg.count);
      }
      const double divisor = share_divisor(given.shares);
      mg.targets.resize(mg.count);
      mg.active.assign(mg.count, 0);
      carried_categories_.assign(mg.count, 0);
      std::vector<uint8_t>& carried = carried_categories_;
      for (std::size_t c = 0; c < m; ++c) {
        const uint32_t k = given.category[c];
        if (k < mg.count) carried[k] = 1;
      }
      for (std::size_t k = 0; k < mg.count; ++k) {
        mg.targets[k] = as_proportion(given.shares[k], divisor) * n_;
        mg.active[k] = carried[k] != 0 && target_count_counts(mg.targets[k], unit_) ? 1 : 0;
      }
      mg.sums.assign(mg.count + 1, 0.0);
      // The cells by category (a counting sort, stable).
      mg.start.assign(mg.count + 2, 0);
      for (std::size_t c = 0; c < m; ++c) ++mg.start[mg.category[c] + 1];
      for (std::size_t k = 0; k <= mg.count; ++k) mg.start[k + 1] += mg.start[k];
      mg.order.resize(m);
      {
        uint32_t* next = mg.order.data();
        std::vector<uint32_t>& at = carried_cursor_;
        at.assign(mg.start.begin(), mg.start.end() - 1);
        for (std::size_t c = 0; c < m; ++c) next[at[mg.category[c]]++] = static_cast<uint32_t>(c);
      }
      mg.factors.assign(mg.count + 1, 1.0);
    }
  }

  ~CellRun() {
    if (scratch_ != nullptr) give_scratch();
  }
  CellRun(const CellRun&) = delete;
  CellRun& operator=(const CellRun&) = delete;

  double n() const { return n_; }
  bool uniform() const { return uniform_; }
  std::vector<double>& values() { return v_; }

  // Bounded raking: every cell's factor g = F(x'λ) with F the raking distance clipped to
  // [lo, hi] and x the cell's categories (one dummy per active category of each margin but
  // the first, and the population), λ by the calibration solver so that the weighted
  // counts meet the targets. A cell in a category whose target is 0 ends at 0; a cell of a
  // category without a target keeps no dummy for that margin. The values are then the
  // cells' weights (uniform) or factors, as the raking's are.
  Stopping solve_bounded(const RakeOptions& options, double lo, double hi) {
    namespace cal = calibration;
    std::vector<uint8_t> dropped(m_, 0);
    std::vector<std::vector<uint32_t>> column_of(margins_.size());
    std::vector<double> totals{n_};
    // Each margin's first active category is no constraint beside the population; the
    // solver watches its count (margin, category).
    std::vector<std::pair<std::size_t, uint32_t>> references;
    for (std::size_t j = 0; j < margins_.size(); ++j) {
      Margin& mg = margins_[j];
      column_of[j].assign(mg.count + 1, cal::kNoCell);
      bool reference = true;
      for (std::size_t k = 0; k < mg.count; ++k) {
        if (!mg.active[k]) continue;
        if (reference) {
          reference = false;
          references.emplace_back(j, static_cast<uint32_t>(k));
          continue;
        }
        column_of[j][k] = static_cast<uint32_t>(totals.size());
        totals.push_back(mg.targets[k]);
      }
      for (std::size_t c = 0; c < m_; ++c) {
        const uint32_t k = mg.category[c];
        if (k < mg.count && !mg.active[k]) dropped[c] = 1;
      }
    }
    cal::Design design;
    design.constraints = totals.size();
    design.units = m_;
    design.cells = m_;
    design.cell_start.assign(1, 0);
    for (std::size_t c = 0; c < m_; ++c) {
      design.cell_columns.push_back(0);
      for (std::size_t j = 0; j < margins_.size(); ++j) {
        const uint32_t k = margins_[j].category[c];
        if (k < margins_[j].count && column_of[j][k] != cal::kNoCell) design.cell_columns.push_back(column_of[j][k]);
      }
      design.cell_start.push_back(static_cast<uint32_t>(design.cell_columns.size()));
    }
    for (const auto& [j, k] : references) {
      for (std::size_t c = 0; c < m_; ++c) {
        if (!dropped[c] && margins_[j].category[c] == k) design.watch_cells.push_back(static_cast<uint32_t>(c));
      }
      design.watch_start.push_back(static_cast<uint32_t>(design.watch_cells.size()));
      design.watch_totals.push_back(margins_[j].targets[k]);
    }
    // A cell's design weight: the sum of its start weights.
    design.fill = [&](std::size_t from, std::size_t to, double* d, uint32_t* cell, double* const*) {
      for (std::size_t c = from; c < to; ++c) {
        d[c - from] = mass_[c] * (uniform_ ? v_[c] : 1.0);
        cell[c - from] = dropped[c] ? cal::kNoCell : static_cast<uint32_t>(c);
      }
    };
    cal::Distance distance;
    distance.method = cal::Method::Raking;
    distance.lower = lo;
    distance.upper = hi;
    distance.prepare();
    cal::Options solve_options;
    solve_options.max_iterations = options.max_iterations;
    solve_options.tolerance = options.convergence_threshold;
    const cal::ParallelFor serial = [](std::size_t n, const std::function<void(std::size_t)>& job) {
      for (std::size_t i = 0; i < n; ++i) job(i);
    };
    const cal::Solution solution = cal::solve(design, totals, distance, solve_options, serial);
    Stopping stop;
    stop.iterations = solution.iterations;
    stop.converged = solution.converged && solution.collinear.empty();
    if (!solution.collinear.empty()) return stop;  // the cells keep their start weights
    const std::vector<double> offsets = cal::cell_offsets(design, solution.lambda);
    for (std::size_t c = 0; c < m_; ++c) {
      const double g = dropped[c] ? 0.0 : distance.g(offsets[c]);
      v_[c] = uniform_ ? v_[c] * g : g;
    }
    return stop;
  }

  // The sums of every category of the margin over the current values.
  void sum(Margin& mg) const {
    for (double& s : mg.sums) s = 0.0;
    const uint32_t* cat = mg.category.data();
    double* sums = mg.sums.data();
    for (std::size_t c = 0; c < m_; ++c) sums[cat[c]] += mass_[c] * v_[c];
  }

  // The factors of margin `a` applied to the values and, in the same scan, the sums of
  // margin `b` over the new values: the same operations as applying the factors and then
  // summing, each sum adding its cells in cell order from 0.0. The scan visits the cells
  // category by category of margin `b`, so that each sum is kept in a register rather
  // than added into memory cell after cell.
  void apply_and_sum(const Margin& a, Margin& b) {
    const uint32_t* cat_a = a.category.data();
    const double* factors = a.factors.data();
    const uint32_t* order = b.order.data();
    const uint32_t* start = b.start.data();
    double* sums = b.sums.data();
    double* v = v_.data();
    const double* mass = mass_.data();
    for (std::size_t k = 0; k <= b.count; ++k) {
      double s = 0.0;
      for (uint32_t i = start[k]; i < start[k + 1]; ++i) {
        const uint32_t c = order[i];
        const double x = v[c] * factors[cat_a[c]];
        v[c] = x;
        s += mass[c] * x;
      }
      sums[k] = s;
    }
  }

  void apply(const Margin& mg) {
    const uint32_t* cat = mg.category.data();
    const double* factors = mg.factors.data();
    for (std::size_t c = 0; c < m_; ++c) v_[c] = v_[c] * factors[cat[c]];
  }

  // Without caps nothing changes the values between two passes, so the last scan of a
  // pass can take the sums of the first margin for the next one.
  void carry_sums(bool carry) { carry_ = carry; }

  // One pass over the margins in order; returns the iteration gap.
  double pass() {
    double iter_gap = 0.0;
    if (!carried_) sum(margins_.front());
    for (std::size_t j = 0; j < margins_.size(); ++j) {
      Margin& mg = margins_[j];
      bool all_one = false;
      const double col_gap = column_factors(mg, all_one, unit_);
      if (col_gap > iter_gap) iter_gap = col_gap;
      if (j + 1 < margins_.size()) {
        apply_and_sum(mg, margins_[j + 1]);
      } else if (carry_) {
        apply_and_sum(mg, margins_.front());
      } else {
        apply(mg);
      }
    }
    carried_ = carry_;
    return iter_gap;
  }

  // The clamp sweeps of the caps (rules.hpp's cap_sweeps) over the cells' values. One
  // sweep divides every value by the mean (DivideWeight) or leaves it (KeepWeight), then
  // clamps it (a value above hi becomes hi, then one below lo becomes lo; a NaN is left
  // alone) and takes the sum of mass x value, all in one kernel.
  template <bool kLo, bool kHi>
  struct Sweeper {
    CellRun& run;
    double lo, hi;
    double sum = 0.0;

    bool clamp(KeepWeight) {
      return sweep_kernel<kLo, kHi, false>()(run.v_.data(), run.mass_.data(), run.m_, lo, hi, 1.0, sum);
    }
    bool clamp(DivideWeight d) {
      return sweep_kernel<kLo, kHi, true>()(run.v_.data(), run.mass_.data(), run.m_, lo, hi, d.mean, sum);
    }
    double total() const { return sum; }
    void divide(double mean) {
      for (double& x : run.v_) x = x / mean;
    }
  };

  template <bool kLo, bool kHi>
  Sweeper<kLo, kHi> sweeper(const CapBounds& caps) {
    return Sweeper<kLo, kHi>{*this, caps.lo, caps.hi};
  }

  void finish(CellOutput& out) {
    // Zero replacement (a weight of exactly zero becomes 1.0); a factor of zero cannot
    // arise without caps, and caps need a uniform table.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    double s = 0.0;
    double q = 0.0;
    for (std::size_t c = 0; c < m_; ++c) {
      double& x = v_[c];
      if (uniform_ && x == 0.0) x = 1.0;
      const double a = x * low_[c];
      const double b = x * high_[c];
      if (a < lo) lo = a;
      if (b > hi) hi = b;
      s += mass_[c] * x;
      q += square_[c] * (x * x);
    }
    out.weight_min = lo;
    out.weight_max = hi;
    out.efficiency = q == 0.0 ? 0.0 : (s * s) / (q * n_) * 100.0;
    if (q != 0.0 && !(std::isfinite(s * s) && std::isfinite(q * n_))) {
      // Factors near 1e155 or more square past the doubles (inf / inf, or a finite sum
      // over inf): the same ratio with every factor scaled by the power of two of the
      // largest, which no square overflows. Runs whose sums stay finite keep their bits.
      double largest = 0.0;
      for (std::size_t c = 0; c < m_; ++c) largest = std::fmax(largest, std::fabs(v_[c]));
      if (std::isfinite(largest) && largest > 0.0) {
        int k = 0;
        (void)std::frexp(largest, &k);
        double s2 = 0.0;
        double q2 = 0.0;
        for (std::size_t c = 0; c < m_; ++c) {
          const double y = std::ldexp(v_[c], -k);
          s2 += mass_[c] * y;
          q2 += square_[c] * (y * y);
        }
        out.efficiency = q2 == 0.0 ? 0.0 : (s2 * s2) / (q2 * n_) * 100.0;
      }
    }
    double gap = 0.0;
    for (Margin& mg : margins_) {
      sum(mg);
      gap = final_column_gap(mg, gap, unit_);
    }
    out.max_target_gap = gap;
  }

 private:
  void take_scratch() {
    mass_.swap(scratch_->mass);
    square_.swap(scratch_->square);
    low_.swap(scratch_->low);
    high_.swap(scratch_->high);
    margins_.swap(scratch_->margins);
    carried_categories_.swap(scratch_->carried);
    carried_cursor_.swap(scratch_->cursor);
  }
  void give_scratch() {
    // A margin of very many categories leaves no vectors of its size behind.
    for (const Margin& mg : margins_) {
      if (mg.count > kScratchCells * 16) {
        margins_.clear();
        break;
      }
    }
    take_scratch();
  }

  Scratch* scratch_ = nullptr;
  std::size_t m_;
  double n_ = 0.0;
  bool uniform_ = false;
  double unit_ = 1.0;
  bool carry_ = false;    // the last scan of a pass takes the first margin's sums
  bool carried_ = false;  // the first margin's sums are those of the current values
  std::vector<double> mass_, square_, low_, high_, v_;
  std::vector<Margin> margins_;
  std::vector<uint8_t> carried_categories_;  // per category of a margin: some cell carries it
  std::vector<uint32_t> carried_cursor_;     // per category of a margin: the next place of its cells
};

}  // namespace

CellOutput rake_cells(const CellTable& cells, const std::vector<CellMargin>& margins, const RakeOptions& options) {
  CellOutput out;
  if (cells.size() == 0) return out;
  CellRun run(cells, margins);
  if (margins.empty()) {
    // Nothing to rake: the neutral diagnostics, every row at its start weight.
    out.values = std::move(run.values());
    return out;
  }
  if (options.bounds) {
    const Stopping stop = run.solve_bounded(options, options.bounds->first, options.bounds->second);
    out.iterations = stop.iterations;
    out.converged = stop.converged;
    run.finish(out);
    out.trace.push_back(out.max_target_gap);
    out.values = std::move(run.values());
    return out;
  }
  const CapBounds caps = cap_bounds(options);
  run.carry_sums(!caps.any());
  // The gaps go to the thread's own buffer, reused from run to run (a call may rake many
  // thousands of small groups), and the run keeps a trace of their exact size.
  thread_local std::vector<double> gaps;
  gaps.clear();
  const Stopping stop = iterate(options, [&] {
    const double gap = run.pass();
    gaps.push_back(gap);
    apply_caps(run, caps, run.n(), KeepWeight{});
    return gap;
  });
  out.trace.assign(gaps.begin(), gaps.end());
  if (gaps.capacity() > kKeptGaps) std::vector<double>().swap(gaps);  // no thread keeps a long one
  out.iterations = stop.iterations;
  out.converged = stop.converged;
  out.stalled = stop.stalled;
  run.finish(out);
  out.values = std::move(run.values());
  if (caps.any()) {
    // Only a uniform table has caps, so each value is its cell's weight.
    out.at_cap.assign(out.values.size(), 0);
    for (std::size_t c = 0; c < out.values.size(); ++c) {
      const double x = out.values[c];
      if (caps.has_lo && x <= caps.lo * (1.0 + kAtCapTolerance)) out.at_cap[c] = 1;
      if (caps.has_hi && x >= caps.hi * (1.0 - kAtCapTolerance)) out.at_cap[c] = 2;
    }
  }
  return out;
}

}  // namespace quelm::engine
