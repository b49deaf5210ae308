// The weight column: the weights of a flow appended to its input batch as a new Float64
// column, without copying them (the weight vector, and the validity bitmap when some
// weights are null, become the column's buffers) and without touching the input's columns.
#include <memory>

#include "arrow_adapter/flows.hpp"

namespace quelm::adapter {

namespace {

// What the weight column's buffers live in, kept alive by the column.
struct WeightStorage {
  engine::WeightVector values;
  std::vector<uint8_t> validity;
};

}  // namespace

Result<arrow::RecordBatch> append_weight_column(const arrow::RecordBatch& batch, engine::WeightVector&& weights,
                                                const std::string& name, std::optional<WeightNulls> nulls) {
  if (static_cast<int64_t>(weights.size()) != batch.num_rows) {
    return Error{"Failed to append weight column: Invalid argument error: the weight column has " +
                 std::to_string(weights.size()) + " values but the table has " + std::to_string(batch.num_rows) +
                 " rows"};
  }
  auto storage = std::make_shared<WeightStorage>();
  storage->values = std::move(weights);
  if (nulls) storage->validity = std::move(nulls->validity);
  arrow::ArrayPtr plain =
      arrow::make_float64_array(storage->values.data(), static_cast<int64_t>(storage->values.size()), storage);
  arrow::ArrayPtr column = plain;
  if (nulls && nulls->count > 0) {
    auto with_nulls = std::make_shared<arrow::ArrayData>(*plain);
    with_nulls->null_count = nulls->count;
    with_nulls->buffers[0] = storage->validity.data();
    column = std::move(with_nulls);
  }
  auto field = std::make_shared<arrow::Field>();
  field->name = name;
  field->type = column->type;
  field->flags = nulls ? ARROW_FLAG_NULLABLE : 0;

  auto schema = std::make_shared<arrow::Schema>();
  schema->fields = batch.schema->fields;
  schema->fields.push_back(std::move(field));

  arrow::RecordBatch out;
  out.num_rows = batch.num_rows;
  out.columns = batch.columns;
  out.columns.push_back(std::move(column));
  out.schema = std::move(schema);
  return out;
}

arrow::RecordBatch last_column(const arrow::RecordBatch& batch) {
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields.push_back(batch.schema->fields.back());
  arrow::RecordBatch out;
  out.num_rows = batch.num_rows;
  out.columns.push_back(batch.columns.back());
  out.schema = std::move(schema);
  return out;
}

}  // namespace quelm::adapter
