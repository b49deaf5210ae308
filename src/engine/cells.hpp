// Raking on cells: the rows of a run collapsed into cells, each cell the rows that share
// their category in every margin (and, when caps apply, their start weight). Every row of a
// cell ends with its start weight times one factor of its cell, so the iterations, the caps
// and the diagnostics run over the cells, with each cell standing for its rows: a cell adds
// its count of respondents to n and its sum of start weights, scaled by its factor, to the
// sums of its categories. What is computed is the row-by-row raking of the engine
// (engine.hpp) started from the rows' start weights instead of 1.0, with a row of frequency
// c counted as c identical rows; the additions run in cell order, not row order, so the
// results agree with the row-by-row raking to rounding, not to the last bit. They are the
// same bits for every run: nothing depends on threads or on hash order. Standard library
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/engine.hpp"

namespace quelm::engine {

// One margin over the cells: the category of every cell (a value of shares.size() or more
// means none) and the share of every category, in the order the caller gave them. The
// percent rule applies to the sum of all shares: above 1.5 they are percentages. The
// shares are read where the caller keeps them (one margin of a scheme serves every group
// raked with it).
struct CellMargin {
  std::vector<uint32_t> category;  // one per cell
  std::span<const double> shares;  // one per category
};

// The cells of one run. All vectors have one entry per cell; every count is positive.
// Counts of respondents (count, start_sum, start_square) are on a scale where one
// respondent counts `unit`, a power of two: 1.0, or another power when the frequencies
// are too large or too small for a double to count them as they are. A power of two
// changes no bit of the weights (every sum and quotient scales exactly), and the rules
// that count respondents (the smallest target count that takes part, the gap against
// target + 1) are applied in respondents (rules.hpp).
struct CellTable {
  std::vector<double> count;         // respondents (sum of the frequencies of the cell's rows)
  std::vector<double> start_sum;     // sum over the respondents of their start weights
  std::vector<double> start_square;  // sum over the respondents of their squared start weights
  std::vector<double> start_min;     // smallest start weight of the cell's rows
  std::vector<double> start_max;     // largest start weight of the cell's rows
  // All rows of each cell share one start weight (start_min). Required when caps are given:
  // a cap applies to a row's weight, so rows with different start weights cannot share
  // a factor once a cap applies.
  bool uniform = false;
  double unit = 1.0;  // what one respondent counts

  std::size_t size() const { return count.size(); }
};

struct CellOutput : RunDiagnostics {
  // Per cell: with a uniform table the weight of each of its rows, otherwise the factor
  // that multiplies each row's start weight.
  std::vector<double> values;
  // Per cell: 1 when its weight sits at the lower cap, 2 at the upper cap, 0 otherwise
  // (empty without caps). A weight counts as at a cap when it lies within kAtCapTolerance
  // (relative) of the cap as applied, widened with cap_correction: the renormalisation
  // after the last clamp moves capped weights by about that much.
  std::vector<uint8_t> at_cap;
  // The largest gap of every iteration, as the convergence test saw it.
  std::vector<double> trace;
};

// How far (relative) a weight may lie from a cap and still count as at the cap.
inline constexpr double kAtCapTolerance = 1e-6;

// Rakes the cells against the margins. No cells: the neutral result (no values).
// Preconditions (the caller guarantees them): every margin has one category per cell,
// every count is positive, and the table is uniform when caps are given.
CellOutput rake_cells(const CellTable& cells, const std::vector<CellMargin>& margins, const RakeOptions& options);

}  // namespace quelm::engine
