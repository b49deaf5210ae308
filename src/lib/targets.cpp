// The targets parser: {column: {category: share}} into a TargetSet.
#include "arrow_adapter/rules.hpp"
#include "lib/module.hpp"

namespace quelm::lib {

namespace {

// A category key: a signed 64-bit integer if the interpreter's integer conversion takes it,
// else a float truncated toward zero, else a text.
Result<adapter::TargetKey> to_target_key(PyObject* key) {
  Result<int64_t> as_int = py::to_int64(key);
  if (as_int.ok()) return adapter::TargetKey::integer(as_int.value());
  PyErr_Clear();
  Result<double> as_float = py::to_number(key);
  if (as_float.ok()) return adapter::TargetKey::integer(adapter::float_key_code(as_float.value()));
  PyErr_Clear();
  return adapter::TargetKey::text(QUELM_TRY(py::to_text(key)));
}

}  // namespace

Result<adapter::TargetSet> parse_targets(PyObject* dict) {
  adapter::TargetSet out;
  QUELM_TRY(py::for_each_item(dict, [&](PyObject* column, PyObject* shares) -> py::Status {
    std::string name = QUELM_TRY(py::to_text(column));
    if (!PyDict_Check(shares)) return py::cast_error(shares, "dict");
    adapter::TargetSpec column_shares;
    QUELM_TRY(py::for_each_item(shares, [&](PyObject* key, PyObject* value) -> py::Status {
      adapter::TargetKey k = QUELM_TRY(to_target_key(key));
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
