// Declarations shared by the files of the shared object that holds both Python modules,
// quelm._quelm_engine and quelm._quelm_weighting.
#pragma once

#include "arrow/arrow.hpp"
#include "arrow_adapter/flows.hpp"
#include "arrow_adapter/targets.hpp"
#include "py/py.hpp"

namespace quelm::lib {

using py::Ref;
using py::Result;

// The class objects, created once per process on first need.
Result<PyObject*> rake_result_type();
Result<PyObject*> arrow_data_type();

// A new RakeResult holding `summary`.
Result<Ref> make_rake_result(const adapter::RunSummary& summary);
// A new _ArrowData holding `batch`.
Result<Ref> make_arrow_data(arrow::RecordBatch&& batch);

// Reads `data` through its __arrow_c_stream__ into one record batch.
Result<arrow::RecordBatch> import_record_batch(PyObject* data);

// A category key of a targets dict or of a margin: a signed 64-bit integer if the
// interpreter's integer conversion takes it, else a float truncated toward zero (the
// adapter's float_key_code), else a text.
Result<adapter::TargetKey> category_key(PyObject* key);
// The text of a key of the schemes or the group totals, comparable with the group key texts
// of a column (the adapter's integer_key_text and float_key_text): a str as it is, an
// integer in decimal, a float in its shortest decimal form.
Result<std::string> group_key_text(PyObject* key);

// Parses a targets dict (already known to be a dict) into a TargetSet.
Result<adapter::TargetSet> parse_targets(PyObject* dict);

// The module functions (fast calling convention with keywords).
PyObject* rim_rake(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* rim_rake_grouped(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* rim_rake_by_scheme(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace quelm::lib
