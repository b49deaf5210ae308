// Checks quelm's own exp and log1p (src/engine/elementary.hpp) against the C++ library's:
// prints, per function and range, the largest difference in units in the last place, and
// how many values differ between the vectorised loop and the same function called on one
// value at a time (the AVX2 version of the loop where the machine picks it, and the
// baseline version). tests/test_elementary.py compiles and runs it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/elementary.hpp"

namespace el = quelm::engine::elementary;

namespace {

// The distance of two doubles of the same sign in representable steps; 0 for two NaNs.
int64_t ulps(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
  if (a == b) return 0;
  if (std::signbit(a) != std::signbit(b)) return INT64_MAX;
  int64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x > y ? x - y : y - x;
}

// Loops the compiler vectorises: as the calibration compiles them, and for the baseline
// instruction set alone.
QUELM_VECTOR_CLONES [[gnu::noinline]] void exp_all(const double* __restrict x, double* __restrict y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] = el::exp_of(x[i]);
}
QUELM_VECTOR_CLONES [[gnu::noinline]] void log1p_all(const double* __restrict x, double* __restrict y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] = el::log1p_unit(x[i]);
}
[[gnu::noinline]] void exp_base(const double* __restrict x, double* __restrict y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] = el::exp_of(x[i]);
}
[[gnu::noinline]] void log1p_base(const double* __restrict x, double* __restrict y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] = el::log1p_unit(x[i]);
}
// One value at a time.
[[gnu::noinline]] double exp_one(double x) { return el::exp_of(x); }
[[gnu::noinline]] double log1p_one(double x) { return el::log1p_unit(x); }

template <class All, class One, class Ref>
void report(const char* name, const std::string& range, const std::vector<double>& x, All all, All base, One one,
            Ref ref) {
  std::vector<double> y(x.size()), y_base(x.size());
  all(x.data(), y.data(), x.size());
  base(x.data(), y_base.data(), x.size());
  int64_t worst = 0;
  double worst_at = 0.0;
  size_t mismatched = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const int64_t d = ulps(y[i], ref(x[i]));
    if (d > worst) {
      worst = d;
      worst_at = x[i];
    }
    const double single = one(x[i]);
    for (double v : {y[i], y_base[i]}) {
      if (std::memcmp(&single, &v, 8) != 0 && !(std::isnan(single) && std::isnan(v))) ++mismatched;
    }
  }
  std::printf("%s %s values %zu max_ulp %lld at %.17g mismatched %zu\n", name, range.c_str(), x.size(),
              static_cast<long long>(worst), worst_at, mismatched);
}

}  // namespace

int main() {
  std::mt19937_64 rng(20261213);
  auto uniform = [&](double lo, double hi, size_t n) {
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    return v;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto exp_ref = [](double x) { return std::exp(x); };
  auto log1p_ref = [](double x) { return std::log1p(x); };

  report("exp", "wide", uniform(-760.0, 720.0, 1 << 20), exp_all, exp_base, exp_one, exp_ref);
  report("exp", "unit", uniform(-1.0, 1.0, 1 << 20), exp_all, exp_base, exp_one, exp_ref);
  report("exp", "negative", uniform(-40.0, 0.0, 1 << 20), exp_all, exp_base, exp_one, exp_ref);
  report("exp", "subnormal", uniform(-745.5, -708.0, 1 << 18), exp_all, exp_base, exp_one, exp_ref);
  report("exp", "overflow", uniform(709.0, 710.5, 1 << 16), exp_all, exp_base, exp_one, exp_ref);
  {
    std::vector<double> tiny;
    for (int k = 0; k <= 1074; ++k) {
      tiny.push_back(std::ldexp(1.0, -k));
      tiny.push_back(-std::ldexp(1.0, -k));
      tiny.push_back(std::ldexp(1.5, -k));
    }
    report("exp", "tiny", tiny, exp_all, exp_base, exp_one, exp_ref);
  }
  report("exp", "special",
         {0.0, -0.0, inf, -inf, nan, 709.782712893384, 709.7827128933841, -745.1332191019411, -745.1332191019412,
          -708.3964185322641, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()},
         exp_all, exp_base, exp_one, exp_ref);

  report("log1p", "unit", uniform(0.0, 1.0, 1 << 20), log1p_all, log1p_base, log1p_one, log1p_ref);
  {
    std::vector<double> scaled;
    std::uniform_real_distribution<double> u(0.5, 1.0);
    for (int k = 0; k <= 1074; ++k) {
      for (int j = 0; j < 64; ++j) scaled.push_back(std::ldexp(u(rng), -k));
    }
    report("log1p", "scaled", scaled, log1p_all, log1p_base, log1p_one, log1p_ref);
  }
  {
    // Around the switch of the reduction at sqrt(2) - 1 and the exact e - 1 from 1/2 on.
    std::vector<double> edges;
    for (double centre : {0.41421356237309503, 0.5, 1.0}) {
      double x = centre;
      for (int j = 0; j < 2000; ++j) x = std::nextafter(x, 0.0);
      for (int j = 0; j < 4000 && x <= 1.0; ++j, x = std::nextafter(x, 2.0)) edges.push_back(x);
    }
    report("log1p", "edges", edges, log1p_all, log1p_base, log1p_one, log1p_ref);
  }
  report("log1p", "special", {0.0, 1.0, std::numeric_limits<double>::denorm_min(), nan}, log1p_all, log1p_base, log1p_one,
         log1p_ref);
  return 0;
}
