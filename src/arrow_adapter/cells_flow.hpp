// The flow of quelm.rake below the Python layer: from an imported batch, the margins
// (one or more columns each, crossed margins keyed by tuples of category keys), the
// optional groups, schemes, base weights and frequencies, to the weight column and one
// run summary per group. Every group is raked on its cells (engine/cells.hpp): the rows
// that share their category in every margin of the group's scheme (and, with caps, their
// base weight) form one cell.
//
// The weights are on the base-weight scale: the rows a group rakes start from their base
// weights scaled to average 1 (over the respondents, a row of frequency c counting c
// times), are raked as the engine rakes rows, and are scaled back so that they sum (over
// the respondents) to the base weights' sum of those rows, to the group's share of the
// table when group totals are given, and last to `total` over the whole table.
// Rows that take no part: a null in a target column (with drop_nulls), a null base weight
// or frequency give a null weight; a zero base weight or frequency gives 0.0; rows of a
// group that has no scheme keep their base weight.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/arrow.hpp"
#include "arrow_adapter/flows.hpp"
#include "arrow_adapter/targets.hpp"
#include "engine/engine.hpp"

namespace quelm::adapter {

// One margin: its columns (one, or several for a crossed margin) and the share of each
// category, a category being one key per column. Categories are unique, in the caller's
// order.
struct MarginTargets {
  std::vector<std::string> columns;
  std::vector<std::pair<std::vector<TargetKey>, double>> shares;
};
using MarginScheme = std::vector<MarginTargets>;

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

struct CellGroup {
  std::string key;       // group key text
  int64_t first_row = 0;  // the group's first row (its values identify the group)
  bool raked = false;     // false: the group had no scheme
  RunSummary summary;
};

struct CellRake {
  arrow::RecordBatch table;    // the input columns and the weight column
  arrow::RecordBatch weights;  // the weight column alone
  std::vector<CellGroup> groups;
};

// Does not touch the interpreter: may run detached from it.
Result<CellRake> rake_on_cells(const arrow::RecordBatch& batch, const CellRakeCall& call);

}  // namespace quelm::adapter
