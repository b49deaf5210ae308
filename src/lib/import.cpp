// Reading the caller's table: __arrow_c_stream__(None), the stream taken over from the
// capsule (whose destructor then leaves it alone) and handed to the Arrow layer, which
// reads it into one record batch; its errors are raised as ValueError.
#include "lib/module.hpp"

namespace quelm::lib {

Result<arrow::RecordBatch> import_record_batch(PyObject* data) {
  static const char* const kName = "arrow_array_stream";
  Ref method = Ref::steal(PyUnicode_InternFromString("__arrow_c_stream__"));
  if (!method) return py::Error::current();
  PyObject* call_args[] = {data, Py_None};
  Ref capsule = Ref::steal(
      PyObject_VectorcallMethod(method.get(), call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!capsule) return py::Error::current();
  if (!PyCapsule_CheckExact(capsule.get())) return py::cast_error(capsule.get(), "PyCapsule");
  auto* source = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), kName));
  if (source == nullptr) {
    py::SavedException saved;
    capsule = Ref();
    return py::Error::current();
  }

  arrow::ImportedStream stream(source);
  capsule = Ref();
  // The texts may carry a producer's bytes; raising decodes them with replacement.
  return py::or_value_error(stream.read_all());
}

}  // namespace quelm::lib
