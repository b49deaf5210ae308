// Group key texts: the key text of every row of one group column, interned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrow/arrow.hpp"
#include "base/result.hpp"

namespace quelm::adapter {

// The group key texts of one column, interned: row i's key is texts[ids[i]]. Distinct ids
// may carry equal texts (for example NaNs with different payloads); callers that compare
// keys compare the texts.
struct GroupKeyColumn {
  std::vector<uint32_t> ids;
  std::vector<std::string> texts;
};

// One column's keys: texts byte for byte, integers in decimal, floats in their shortest
// round-trip decimal form without exponent, nulls "__null__" (rules.hpp).
Result<GroupKeyColumn> group_key_texts(const arrow::RecordBatch& batch, const std::string& name);

}  // namespace quelm::adapter
