// The flow of quelm.calibrate below the Python layer: from an imported batch, categorical
// margins (one or more columns each, totals as counts or shares), continuous totals, an
// optional population, base weights, frequencies and clusters, to the calibrated weight
// column (and the g column) and, per group, the convergence and the constraints' totals
// before and after.
//
// What it promises:
//  * Every group of `by` (the whole table without it) is calibrated on its own against
//    the same totals, groups in parallel on the task pool; the result has the same bits
//    whatever the number of threads.
//  * Units: the cells (rows sharing their category in every margin) without continuous
//    columns and clusters; the rows with continuous columns; the clusters with a cluster
//    column (weights constant within a cluster, x the respondents' mean of the cluster).
//    A row of frequency f counts as f rows; its weight is its base weight times its g.
//  * Rows left out: a null base weight or frequency gives a null weight, a zero one 0.0;
//    with drop_nulls a null in a margin, continuous or cluster column a null weight.
//    Without drop_nulls a null is a margin category (key None) and a null in a continuous
//    or cluster column fails the call. g is null on every row left out.
//  * Bad input fails with a message naming the argument or column and the first bad value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/arrow.hpp"
#include "arrow_adapter/targets.hpp"
#include "base/result.hpp"
#include "engine/calibrate.hpp"

namespace quelm::adapter {

// One category of a margin: a key per column (none: the null category) and its total.
struct CalibrationCategory {
  std::vector<std::optional<TargetKey>> keys;
  double value = 0.0;
};

struct CalibrationMargin {
  std::vector<std::string> columns;
  std::vector<CalibrationCategory> categories;
  bool is_share = false;  // values are proportions of the population
};

struct CalibrateCall {
  std::vector<std::string> by;
  std::vector<CalibrationMargin> margins;
  std::vector<std::pair<std::string, double>> continuous;
  std::optional<double> population;
  std::optional<std::string> base_weight;
  std::optional<std::string> frequency;
  std::optional<std::string> cluster;
  engine::calibration::Method method = engine::calibration::Method::Linear;
  std::optional<std::pair<double, double>> bounds;
  uint64_t max_iterations = 50;
  double tolerance = 1e-7;
  bool drop_nulls = true;
  std::string weight_column = "weight";
  std::optional<std::string> g_column;  // the name of the g column (returned beside the table)
  bool units = false;
};

// What a constraint is: the population (the intercept), a category of a margin, the total
// of a numeric column.
enum class ConstraintKind : uint8_t { Population, Category, Total };

struct ConstraintReport {
  std::string label;  // "(intercept)", "column=category", "a x b=c1 x c2", or a column name
  ConstraintKind kind = ConstraintKind::Population;
  std::string margin;                   // the column, or the columns joined by " x "; empty for the population
  std::optional<std::string> category;  // a category's keys joined by " x "; none for a null key
  double target = 0.0;
  double before = 0.0;  // Σ d f x over the calibrated rows
  double after = 0.0;   // Σ w f x over them
};

struct CalibratedGroup {
  std::string key;
  int64_t first_row = -1;  // the group's first row (-1: none)
  bool converged = false;
  uint64_t iterations = 0;
  double max_gap = 0.0;
  std::vector<ConstraintReport> constraints;
  double g_min = 0.0, g_max = 0.0;
  double respondents = 0.0;  // Σ f over the calibrated rows
  uint64_t units = 0;
  uint64_t negative = 0;  // calibrated rows with a negative weight
  uint64_t zero = 0;      // calibrated rows with weight 0
  double efficiency = 0.0;  // Kish efficiency of the weights over the calibrated respondents, in percent
};

struct Calibrated {
  arrow::RecordBatch table;    // the input and the weight column
  arrow::RecordBatch weights;  // the weight column alone
  std::optional<arrow::RecordBatch> g;  // the g column alone, when asked for
  std::vector<CalibratedGroup> groups;
  // With units: one row per unit of every group: the group's index, d, and x of every
  // constraint that the solve used.
  std::optional<arrow::RecordBatch> units;
};

// Does not touch the interpreter: may run detached from it.
Result<Calibrated> calibrate_table(const arrow::RecordBatch& batch, const CalibrateCall& call);

}  // namespace quelm::adapter
