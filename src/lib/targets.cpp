// The targets parser: {column: {category: share}} into a TargetSet.
#include "lib/module.hpp"

namespace quelm::lib {

// Reads every column name as text and its shares dict item by item. A repeated category, for
// example the keys 1 and 1.0 (both become integer 1), keeps the last share through
// insert_or_assign.
Result<adapter::TargetSet> parse_targets(PyObject* dict) {
  adapter::TargetSet out;
  QUELM_TRY(py::for_each_item(dict, [&](PyObject* column, PyObject* shares) -> py::Status {
    std::string name = QUELM_TRY(py::to_text(column));
    if (!PyDict_Check(shares)) return py::cast_error(shares, "dict");
    adapter::TargetSpec column_shares;
    QUELM_TRY(py::for_each_item(shares, [&](PyObject* key, PyObject* value) -> py::Status {
      adapter::TargetKey k = QUELM_TRY(category_key(key));
      const double share = QUELM_TRY(py::to_number(value));
      column_shares.insert_or_assign(std::move(k), share);
      return Ok{};
    }));
    out.put(std::move(name), std::move(column_shares));
    return Ok{};
  }));
  return out;
}

}  // namespace quelm::lib
