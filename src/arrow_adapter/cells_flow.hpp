// The flow of quelm.rake below the Python layer: from an imported batch, the margins
// (one or more columns each, crossed margins keyed by tuples of category keys), the
// optional groups, schemes, base weights and frequencies, to the weight column and, per
// group, a run summary and the sums its report is made of. Every group is raked on its
// cells (engine/cells.hpp): the rows that share their category in every margin of the
// group's scheme (and, with caps, their base weight) form one cell.
//
// The weights are on the base-weight scale: the rows a group rakes start from their base
// weights scaled to average 1 (over the respondents, a row of frequency c counting c
// times), are raked as the engine rakes rows, and are scaled back so that they sum (over
// the respondents) to the base weights' sum of those rows, to the group's share of the
// table when group totals are given, and last to `total` over the whole table.
//
// Base weights and frequencies anywhere in the doubles, 1.7e308 and subnormals included:
// a group whose largest one lies far from 1 sums them scaled by a power of two, which
// changes no bit of the weights while the plain sums would stay normal doubles. A group
// whose weights would sum to more than the largest double (without `total`) fails the call
// naming the column and the group, and so does a group whose base weights (or
// frequencies) range so widely that start weights come to 0.0 or the raking leaves the
// doubles.
// Rows that take no part: a null in a target column (with drop_nulls), a null base weight
// or frequency give a null weight; a zero base weight or frequency gives 0.0; rows of a
// group that has no scheme keep their base weight.
//
// The flow is cells_flow.cpp; its parts (cells_shared.hpp) are the columns it reads
// (cells_columns.cpp), the schemes matched against them (cells_schemes.cpp), the raking of
// a group on its cells (cells_rake.cpp) and the report's sums (cells_report.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arrow/arrow.hpp"
#include "arrow_adapter/flows.hpp"
#include "arrow_adapter/targets.hpp"
#include "engine/engine.hpp"

namespace quelm::adapter {

struct CellRakeCall {
  std::vector<std::string> by;  // group columns; none: the whole table is one group
  // Either targets (every group) or schemes (group key text of the single `by` column ->
  // scheme) with an optional default scheme.
  std::optional<MarginScheme> targets;
  std::vector<std::pair<std::string, MarginScheme>> schemes;
  std::optional<MarginScheme> default_scheme;
  // Group key text -> share of the table's weighted total.
  std::optional<std::vector<std::pair<std::string, double>>> group_totals;
  std::optional<std::string> base_weight;
  std::optional<std::string> frequency;
  engine::RakeOptions options;
  bool drop_nulls = true;
  std::optional<double> total;
  std::string weight_column = "weight";
};

// What the report of a weighting needs of a group, counted in respondents: a row counts
// its frequency (a row with a null frequency counts 1). Sums run over the respondents
// the group raked, in row order, with the final weights (after the group and table
// totals).
struct CategorySums {
  double rows = 0.0;    // respondents
  double base = 0.0;    // sum of their base weights (1 each without base weights)
  double weight = 0.0;  // sum of their final weights
};

// A group's margin reports refer to figures kept elsewhere: the target shares by the call's
// result (CellRake::shares), the sums by the group's report (GroupReport::target_sums), so
// that a group's report takes two allocations whatever its number of margins.
struct MarginReport {
  std::span<const double> target_shares;  // the target of each category as a proportion
  std::span<CategorySums> targets;        // one per target category, in the targets' order
  // Categories of the data that the margin has no target for, in order of their first
  // row: the key text of each component (joined with " x " for a crossed margin; none
  // when a component is null) and their sums.
  std::vector<std::pair<std::optional<std::string>, CategorySums>> others;
};

struct GroupReport {
  double rows = 0.0;       // every respondent of the group
  double left_null = 0.0;  // left out for a null (target column, base weight, frequency)
  double left_zero = 0.0;  // left out for a zero base weight or frequency
  CategorySums raked;      // the respondents raked
  double weight_square = 0.0;  // sum of their squared final weights
  // Sum of final weight / base weight (with base weights) and of its square, both on the
  // scale 1, or, in a group whose base weights or frequencies lie far beyond the plain
  // range, of final weight / base weight x 2^-a for the a that brings the largest into
  // [0.5, 1): only their ratio (the adjustments' design effect) is read.
  double adjustment_sum = 0.0;
  double adjustment_square = 0.0;
  double weight_min = 0.0, weight_max = 0.0;  // final weights of the raked rows (0 without)
  double at_min_cap = 0.0, at_max_cap = 0.0;  // respondents whose weight sits at a cap
  std::vector<double> trace;                  // the largest gap of every iteration
  std::vector<MarginReport> margins;          // the margins of the group's scheme
  std::vector<CategorySums> target_sums;      // the margins' targets, one after the other

  GroupReport() = default;
  GroupReport(GroupReport&&) = default;
  GroupReport& operator=(GroupReport&&) = default;
  // Not copied: its margins refer to its own target_sums.
  GroupReport(const GroupReport&) = delete;
  GroupReport& operator=(const GroupReport&) = delete;
};

struct CellGroup {
  std::string key;       // group key text
  int64_t first_row = 0;  // the group's first row (its values identify the group)
  bool raked = false;     // false: the group had no scheme
  const MarginScheme* scheme = nullptr;  // the call's scheme that the group was raked with
  RunSummary summary;
  GroupReport report;
};

struct CellRake {
  arrow::RecordBatch table;    // the input columns and the weight column
  arrow::RecordBatch weights;  // the weight column alone
  std::vector<CellGroup> groups;
  // The target shares (as proportions) of every margin of every scheme of the call, which
  // the groups' margin reports refer to.
  std::vector<std::vector<double>> shares;
};

// Does not touch the interpreter: may run detached from it.
Result<CellRake> rake_on_cells(const arrow::RecordBatch& batch, const CellRakeCall& call);

}  // namespace quelm::adapter
