// exp and log1p of our own for the calibration's row loops.
//
// What it promises:
//  * Straight-line arithmetic (additions, multiplications, one division in log1p, integer
//    operations on the bits) with no branch, table or library call, so that a loop of
//    them over an array is vectorised by the compiler; a value gets the same bits whether
//    it is computed in a vectorised loop or alone, on any thread, in any run (IEEE double
//    arithmetic, no contraction into fused multiply-adds).
//  * QUELM_VECTOR_CLONES before a function with such a loop compiles it three times where
//    the platform picks a version at load time (x86-64 ELF): for x86-64-v4 (AVX-512, eight
//    doubles a vector), for AVX2 (four) and for the baseline; all give the same bits (the
//    same operations, none fused).
//  * exp_of(x) is within 1 ulp of exp over the normal range, 0 below about -745.13, +inf
//    above about 709.78, NaN for NaN; log1p_unit(e) is within 1 ulp of log1p for e in
//    [0, 1], its domain.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define QUELM_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
#endif
#ifndef QUELM_VECTOR_CLONES
#define QUELM_VECTOR_CLONES
#endif

namespace quelm::engine::elementary {

// exp(x): x = k ln2 + r with |r| <= ln2 / 2 (Cody and Waite's two-part ln2), e^r by its
// Taylor polynomial of degree 13 (the remainder below 2^-57 relative) evaluated by
// Estrin's scheme, and 2^k applied as
// two powers of two, each a normal number, so that results below the smallest normal round
// once.
[[gnu::always_inline]] inline double exp_of(double x) {
  constexpr double kShift = 0x1.8p52;  // adding it rounds a double of |v| < 2^51 to an integer
  constexpr double kInvLn2 = 0x1.71547652b82fep0;
  constexpr double kLn2Hi = 0x1.62e42feep-1;  // k * kLn2Hi is exact for |k| < 2^21
  constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
  constexpr uint64_t kShiftBits = std::bit_cast<uint64_t>(kShift);
  // Beyond these the result is 0 or +inf whatever is done; within them k fits two normal
  // powers of two.
  x = x < -746.0 ? -746.0 : x;
  x = x > 710.0 ? 710.0 : x;
  const double t = x * kInvLn2 + kShift;
  const double k = t - kShift;
  const double r = (x - k * kLn2Hi) - k * kLn2Lo;
  // q(r) = (e^r - 1 - r) / r^2 to degree 11 by Estrin's scheme: short chains of dependent
  // operations, so that several values are in flight at once.
  const double r2 = r * r;
  const double r4 = r2 * r2;
  const double a0 = 1.0 / 2.0 + r * (1.0 / 6.0);
  const double a1 = 1.0 / 24.0 + r * (1.0 / 120.0);
  const double a2 = 1.0 / 720.0 + r * (1.0 / 5040.0);
  const double a3 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
  const double a4 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
  const double a5 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
  const double b0 = a0 + r2 * a1;
  const double b1 = a2 + r2 * a3;
  const double b2 = a4 + r2 * a5;
  const double q = b0 + r4 * (b1 + r4 * b2);
  const double p = 1.0 + (r + r2 * q);
  // k = k1 + k2 with k1 the nearest integer to k / 2: each of 2^k1 and 2^k2 is normal.
  const double t1 = k * 0.5 + kShift;
  const double k1 = t1 - kShift;
  const double t2 = (k - k1) + kShift;
  const uint64_t e1 = std::bit_cast<uint64_t>(t1) - kShiftBits + 1023u;
  const uint64_t e2 = std::bit_cast<uint64_t>(t2) - kShiftBits + 1023u;
  return (p * std::bit_cast<double>(e1 << 52)) * std::bit_cast<double>(e2 << 52);
}

// log(1 + e) for e in [0, 1]: 1 + e = 2^k (1 + f) with k = 0 (f = e) up to sqrt(2) and
// k = 1 (f = (e - 1) / 2, its rounding error carried as a correction) above; log(1 + f)
// from s = f / (2 + f) and the minimax polynomial in s^2 of the classic Sun library's log
// (error below 2^-58.45 on |s| <= 0.1716).
[[gnu::always_inline]] inline double log1p_unit(double e) {
  constexpr double kLn2Hi = 0x1.62e42feep-1;
  constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
  constexpr double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01,
                   kLg3 = 2.857142874366239149e-01, kLg4 = 2.222219843214978396e-01,
                   kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01,
                   kLg7 = 1.479819860511658591e-01;
  constexpr double kSqrt2Less1 = 0x1.a827999fcef32p-2;  // sqrt(2) - 1
  const bool high = e > kSqrt2Less1;
  // e - 1 and its exact rounding error (|−1| >= |e|).
  const double em1 = e - 1.0;
  const double em1_error = e - (em1 + 1.0);
  const double f = high ? em1 * 0.5 : e;
  const double k = high ? 1.0 : 0.0;
  // The error of f is em1_error / 2; log(1 + f) moves by about that over (1 + f), here
  // within [0.70, 0.75]: 1 / (1 + f) to a few digits is enough for a term below 2^-54.
  const double correction = high ? (em1_error * 0.5) * ((1.0 - f) + f * f) : 0.0;
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const double r1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const double r2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const double big_r = r2 + r1;
  const double hfsq = 0.5 * f * f;
  return k * kLn2Hi + (f - (hfsq - (s * (hfsq + big_r) + (k * kLn2Lo + correction))));
}

}  // namespace quelm::engine::elementary
