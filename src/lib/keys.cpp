// Python keys as the adapter's keys, by the adapter's rules (arrow_adapter/rules.hpp): a
// category key of the targets or margins, and the group key text of a key of the schemes
// or group totals. Both modules convert their keys here and nowhere else.
#include "arrow_adapter/rules.hpp"
#include "lib/module.hpp"

namespace quelm::lib {

Result<adapter::TargetKey> category_key(PyObject* key) {
  Result<int64_t> as_int = py::to_int64(key);
  if (as_int.ok()) return adapter::TargetKey::integer(as_int.value());
  PyErr_Clear();
  Result<double> as_float = py::to_number(key);
  if (as_float.ok()) return adapter::TargetKey::integer(adapter::float_key_code(as_float.value()));
  PyErr_Clear();
  return adapter::TargetKey::text(QUELM_TRY(py::to_text(key)));
}

Result<std::string> group_key_text(PyObject* key) {
  if (PyUnicode_Check(key)) return py::to_text(key);
  Result<int64_t> as_int = py::to_int64(key);
  if (as_int.ok()) return adapter::integer_key_text(as_int.value());
  PyErr_Clear();
  return adapter::float_key_text(QUELM_TRY(py::to_number(key)));
}

}  // namespace quelm::lib
