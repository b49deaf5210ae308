// The groups of a table: the partition of the rows into groups in order of first appearance
// (partition.cpp), by the group key texts of the group columns (group_keys.hpp), and the
// choice of each group's scheme by its key text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "arrow/arrow.hpp"
#include "arrow_adapter/codes.hpp"
#include "arrow_adapter/group_keys.hpp"
#include "arrow_adapter/rules.hpp"

namespace quelm::adapter {

// The rows of the table grouped by key text; groups in the order of their first row, rows
// ascending within a group. All row lists share one array: group g's rows are
// rows[starts[g], starts[g + 1]).
struct GroupPartition {
  std::vector<std::string> keys;
  std::vector<size_t> starts{0};
  IndexVec<int64_t> rows;

  size_t size() const { return keys.size(); }
  std::span<const int64_t> rows_of(size_t g) const { return {rows.data() + starts[g], starts[g + 1] - starts[g]}; }
};

// The partition of the rows by their ids (each in [0, n_ids)); ids whose key texts are
// equal form one group. `key_of_row(row)` is the key text of the id of `row`, asked once
// per id, at the id's first row.
GroupPartition partition_ids(std::span<const uint32_t> ids, size_t n_ids,
                             const std::function<std::string(size_t first_row)>& key_of_row);

// The partition by the texts of the group columns joined with "||" (no columns: one group
// "" holding every row).
Result<GroupPartition> partition_by_columns(const arrow::RecordBatch& batch, const std::vector<std::string>& columns);

// Which scheme a group is raked with, by its key text: the scheme given for that key, else
// the default scheme, else none (the group keeps its weights). Schemes are known by their
// positions in the caller's list; a key given again takes the later position.
class SchemeLookup {
 public:
  void add(const std::string& key, size_t scheme) { by_key_.insert_or_assign(key, scheme); }
  void set_default(size_t scheme) { default_ = scheme; }
  std::optional<size_t> of(const std::string& key) const {
    auto found = by_key_.find(key);
    return found != by_key_.end() ? std::optional<size_t>{found->second} : default_;
  }

 private:
  std::unordered_map<std::string, size_t> by_key_;
  std::optional<size_t> default_;
};

}  // namespace quelm::adapter
