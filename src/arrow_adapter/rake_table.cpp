// rim_rake below the Python layer: the whole table raked once against one set of targets,
// as one run over every row (run.hpp). The target columns are coded, the targets matched
// and the null mask built, in that order; the weights of the rows that took part are then
// scaled to the total, and the others keep 1.0, before the weight column is appended.
#include "arrow_adapter/flows.hpp"
#include "arrow_adapter/run.hpp"

namespace quelm::adapter {

Result<TableRake> rake_table(const arrow::RecordBatch& batch, const TargetSet& targets, const RakeCall& call) {
  const PreparedTargets prepared = QUELM_TRY(prepare_targets(batch, targets, call));

  // The run writes every row, so the vector needs no initial value.
  engine::WeightVector weights(static_cast<size_t>(batch.num_rows));
  const RunSummary summary = QUELM_TRY(rake_rows(RowSet::whole_table(batch.num_rows), prepared.coded, call.target_columns,
                                                 prepared.matched, prepared.row_mask(), call.options, weights));
  scale_to_total(weights, call.total, prepared.row_mask());

  arrow::RecordBatch table = QUELM_TRY(append_weight_column(batch, std::move(weights), call.weight_column));
  return TableRake{std::move(table), summary};
}

}  // namespace quelm::adapter
