// The columns quelm.rake reads (cells_shared.hpp): the base weights and frequencies, read
// as 64-bit floats and checked (finite, not negative, and without drop_nulls not null; the
// first bad row named), and every column that a margin names, coded once on the task pool.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "arrow_adapter/cells_shared.hpp"
#include "arrow_adapter/rules.hpp"
#include "engine/elementary.hpp"

namespace quelm::adapter::cells {

namespace {

Result<NumberColumn> number_column(const arrow::RecordBatch& batch, const std::string& name) {
  const int64_t index = batch.schema->find(name);
  if (index < 0) return missing_column(name);
  const arrow::ArrayData& array = *batch.columns[static_cast<size_t>(index)];
  switch (array.type->id) {
    case arrow::Type::Int8: case arrow::Type::Int16: case arrow::Type::Int32: case arrow::Type::Int64:
    case arrow::Type::UInt8: case arrow::Type::UInt16: case arrow::Type::UInt32: case arrow::Type::UInt64:
    case arrow::Type::Float32: case arrow::Type::Float64:
      break;
    default:
      return unsupported_type(name, *array.type);
  }
  NumberColumn out;
  out.id = array.type->id;
  out.values = arrow::values_of(array);
  out.validity = arrow::validity_of(array);
  return out;
}

// Whether the float64 values [from, to) are all finite and not negative (v >= 0 and
// v <= the largest double; -0 passes), from their bits: integer operations in a loop the
// compiler vectorises.
QUELM_VECTOR_CLONES bool all_finite_not_negative(const void* values, size_t from, size_t to) {
  constexpr uint64_t kMagnitude = ~uint64_t{0} >> 1;
  uint64_t bad = 0;
  for (size_t i = from; i < to; ++i) {
    const uint64_t bits = arrow::load<uint64_t>(values, static_cast<int64_t>(i));
    const uint64_t magnitude = bits & kMagnitude;
    // An exponent of all ones (infinity, NaN), or the sign of a value other than -0.
    bad |= ((magnitude + (uint64_t{1} << 52)) >> 63) | ((bits >> 63) & ((magnitude + kMagnitude) >> 63));
  }
  return bad == 0;
}

// Every non-null value must be finite and not negative; the first bad row is reported.
Status check_values(const NumberColumn& column, int64_t rows, const std::string& name, const char* what) {
  if (column.values == nullptr) return ok_status();
  int64_t start = 0;
  if (column.id == arrow::Type::Float64) {
    // Blocks of rows in a loop the compiler vectorises, nulls' slots included; the rows
    // from the first block with a value out of range are looked at one by one below.
    constexpr int64_t kBlock = 4096;
    for (; start < rows; start += kBlock) {
      const int64_t to = std::min(rows, start + kBlock);
      if (!all_finite_not_negative(column.values, static_cast<size_t>(start), static_cast<size_t>(to))) break;
    }
  }
  for (int64_t i = start; i < rows; ++i) {
    if (!column.validity.is_valid(i)) continue;
    const double v = column.at(i);
    if (!(v >= 0.0) || std::isinf(v)) {
      return Error{std::string(what) + " column '" + name + "' has the value " + float_key_text(v) + " at row " +
                   std::to_string(i) + "; " + what + "s must be finite and not negative"};
    }
  }
  return ok_status();
}

}  // namespace

Result<RowInputs> read_row_inputs(const arrow::RecordBatch& batch, const CellRakeCall& call) {
  const int64_t n_rows = batch.num_rows;
  RowInputs inputs;
  if (call.base_weight) {
    inputs.base = QUELM_TRY(number_column(batch, *call.base_weight));
    QUELM_TRY(check_values(*inputs.base, n_rows, *call.base_weight, "Base weight"));
  }
  if (call.frequency) {
    inputs.frequency = QUELM_TRY(number_column(batch, *call.frequency));
    QUELM_TRY(check_values(*inputs.frequency, n_rows, *call.frequency, "Frequency"));
  }
  if (!call.drop_nulls) {
    for (const auto* column : {&inputs.base, &inputs.frequency}) {
      if (!*column || (*column)->validity.all_valid()) continue;
      const std::string& name = column == &inputs.base ? *call.base_weight : *call.frequency;
      for (int64_t i = 0; i < n_rows; ++i) {
        if (!(*column)->validity.is_valid(i)) {
          return Error{"Column '" + name + "' has a null at row " + std::to_string(i) +
                       ", which drop_nulls=False cannot rake"};
        }
      }
    }
  }
  return inputs;
}

Result<CodedColumns> code_margin_columns(const arrow::RecordBatch& batch,
                                         const std::vector<const MarginScheme*>& schemes) {
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> named;
  for (const MarginScheme* scheme : schemes) {
    for (const MarginTargets& margin : *scheme) {
      for (const std::string& name : margin.columns) {
        if (named.try_emplace(name, names.size()).second) names.push_back(name);
      }
    }
  }
  return code_columns(batch, names, false);
}

}  // namespace quelm::adapter::cells
