// Category codes: target columns turned into narrow category indices per row with the code
// of each category (text columns with their labels), the categories of a subset of the
// rows, and the row mask of rows without nulls.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "arrow/arrow.hpp"
#include "arrow_adapter/labels.hpp"
#include "base/result.hpp"
#include "engine/engine.hpp"

namespace quelm::adapter {

using quelm::Error;
using quelm::Result;

// The code of a row that has no category (a null).
inline constexpr int64_t kNoCategory = std::numeric_limits<int64_t>::min();

// One category index per row, of the narrowest width that holds the number of categories
// plus the no-category value (which equals the number of categories). Not initialised on
// allocation: every element is written by the coder.
template <class T>
using IndexVec = std::vector<T, engine::UninitializedAllocator<T>>;
using IndexVector = std::variant<IndexVec<uint8_t>, IndexVec<uint16_t>, IndexVec<uint32_t>>;

engine::CategoryIndex index_view(const IndexVector& index);

// A target column in factored form: row i has the category index[i], whose code is
// codes[index[i]]; index value codes.size() marks a row without a category (a null text).
// Text columns: the codes are the label positions 0, 1, ...; numeric columns: the code is
// the value widened to int64 (a null row has the code of the smallest int64), one category
// per distinct value, in order of first appearance.
struct CodedColumn {
  IndexVector index;
  std::vector<int64_t> codes;  // every category occurs in the index
  bool any_null = false;       // some row has no category
  bool is_text = false;
  Labels labels;  // text columns only

  engine::CategoryColumn view() const {
    return engine::CategoryColumn{index_view(index), codes, true, any_null};
  }
  // The labels that target keys are matched against: a text column's, none for a numeric one.
  const Labels* text_labels() const { return is_text ? &labels : nullptr; }
};

// The categories of some rows of a column, as a column of their own. When the column has
// many categories compared with the rows, they are renumbered in order of first
// appearance among these rows (with their own codes), so that a small group never pays
// for the categories of the whole table.
struct CategorySubset {
  IndexVector index;
  std::vector<int64_t> own_codes;
  std::span<const int64_t> codes;
  bool renumbered = false;  // then every category occurs ...
  bool any_null = false;    // ... and this tells whether a row has no category

  engine::CategoryColumn view() const {
    return engine::CategoryColumn{index_view(index), codes, renumbered, !renumbered || any_null};
  }
};
// Reuses the storage `out` already holds.
void subset_rows(const CodedColumn& column, std::span<const int64_t> rows, CategorySubset& out);

// One flag per row: true for a row that takes part in raking.
using RowMask = std::vector<uint8_t>;

Result<CodedColumn> code_column(const arrow::RecordBatch& batch, const std::string& name);
// The errors of a numeric column (a target column, a base weight or frequency column) that
// the table lacks, or whose type is not read.
Error missing_column(const std::string& name);
Error unsupported_type(const std::string& name, const arrow::DataType& type);
// The columns of `names`, coded on the task pool (one job per column, or per block of rows
// of a long numeric column); the same index and codes as code_column. The first failure in
// list order is the result.
Result<std::vector<CodedColumn>> code_columns_parallel(const arrow::RecordBatch& batch,
                                                       const std::vector<std::string>& names);
Result<RowMask> valid_row_mask(const arrow::RecordBatch& batch, const std::vector<std::string>& names);

// A reader of column `name`, whose failure (malformed values: the import checks the
// structure, the readers the values) names the column.
template <class T>
Result<T> in_column(const std::string& name, Result<T> read) {
  if (read.ok()) return read;
  return Error{"Arrow batch error: " + std::move(read.take_error().message) + " (column '" + name + "')"};
}

}  // namespace quelm::adapter
