// The module `quelm._quelm_engine`: multi-phase initialisation; the execution routine
// publishes the two classes and the three functions, in this order, also in __all__.
#include "lib/module.hpp"

namespace quelm::lib {

namespace {

// There is no sentinel entry, because exec_module walks this array with a range-for instead of
// handing it to PyModule_AddFunctions.
PyMethodDef function_defs[] = {
    {"rim_rake", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rim_rake)), METH_FASTCALL | METH_KEYWORDS,
     "rim_rake(data, target_columns, targets, weight_column=\"weight\", max_iterations=1000, "
     "convergence_threshold=0.01, min_cap=None, max_cap=None, drop_nulls=True, total=None, "
     "cap_correction=True)\n--\n\n"},
    {"rim_rake_grouped", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rim_rake_grouped)),
     METH_FASTCALL | METH_KEYWORDS,
     "rim_rake_grouped(data, target_columns, targets, group_columns, weight_column=\"weight\", "
     "max_iterations=1000, convergence_threshold=0.01, min_cap=None, max_cap=None, drop_nulls=True, "
     "total=None, cap_correction=True)\n--\n\n"},
    {"rim_rake_by_scheme", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rim_rake_by_scheme)),
     METH_FASTCALL | METH_KEYWORDS,
     "rim_rake_by_scheme(data, group_column, schemes, default_scheme=None, weight_column=\"weight\", "
     "max_iterations=1000, convergence_threshold=0.01, min_cap=None, max_cap=None, drop_nulls=True, "
     "group_totals=None, total=None, cap_correction=True)\n--\n\n"},
};

// Appends `name` to the module's __all__ (creating the list when absent) and sets the
// attribute. Steals nothing.
py::Status add_object(PyObject* module, const char* name, PyObject* object) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is handled. Any other lookup error is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::Error::current();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) return py::Error::current();
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return py::Error::current();
  }
  // An __all__ that is not a list raises TypeError instead of being replaced.
  if (!PyList_Check(all.get())) return py::cast_error(all.get(), "list");
  Ref text = Ref::steal(PyUnicode_FromString(name));
  // Failing here throws InternalFault after clearing the Python error, instead of returning it as
  // a Status.
  if (!text || PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    throw py::InternalFault("could not append __name__ to __all__");
  }
  // Adds its own reference, so the caller keeps its own.
  if (PyObject_SetAttrString(module, name, object) < 0) return py::Error::current();
  return Ok{};
}

// Publishes RakeResult, _ArrowData, then the three functions. If a later step fails, the
// attributes set earlier stay on the module and -1 is returned.
int exec_module(PyObject* module) {
  PyObject* done = py::enter([module]() -> Result<Ref> {
    if (!PyModule_Check(module)) return py::cast_error(module, "module");

    PyObject* rake_result = QUELM_TRY(rake_result_type());
    QUELM_TRY(add_object(module, "RakeResult", rake_result));
    PyObject* arrow_data = QUELM_TRY(arrow_data_type());
    QUELM_TRY(add_object(module, "_ArrowData", arrow_data));

    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return py::Error::current();
    for (PyMethodDef& def : function_defs) {
      // The module becomes the functions' self and its name their __module__. Once fn is
      // published, the module attribute holds the reference that keeps it alive.
      Ref fn = Ref::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
      if (!fn) return py::Error::current();
      QUELM_TRY(add_object(module, def.ml_name, fn.get()));
    }
    return Ref::borrow(Py_None);
  });
  // Null means an exception is set, which tells the import machinery that execution failed.
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED
    // The class objects are shared by the whole process.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_MOD_GIL_NOT_USED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// m_size is 0: the module keeps no per-module state, because the class objects are held per
// process.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quelm_engine",  // m_name
    "",               // m_doc
    0,                // m_size
    nullptr,          // m_methods
    module_slots,     // m_slots
    nullptr,          // m_traverse
    nullptr,          // m_clear
    nullptr,          // m_free
};

}  // namespace

}  // namespace quelm::lib

// Returns the definition for multi-phase initialisation. exec_module runs afterwards, on the
// module that the interpreter creates.
PyMODINIT_FUNC PyInit__quelm_engine(void) { return PyModuleDef_Init(&quelm::lib::module_def); }
