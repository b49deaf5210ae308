// The module `quelm._quelm_weighting`: the native entry of quelm.rake and quelm.calibrate.
// rake_cells takes the arguments that the Python front (quelm/_rake.py) has already
// checked and put into plain lists, imports the table, converts the margins, then runs the raking on
// cells detached from the interpreter, and returns the weighted table, the weight column
// and, per group, a RakeResult and the sums its report is made of. It lives in the shared
// object of quelm._quelm_engine (python/quelm/_quelm_weighting.py loads it from there), so
// its RakeResult and _ArrowData instances belong to the same classes and its raking runs on
// the same task pool. calibrate_table does the same for quelm.calibrate: it returns the
// table with the weight (and g) column, per group its convergence and constraints' totals,
// and on request a table of the units.
#include "arrow_adapter/calibrate_flow.hpp"
#include "arrow_adapter/cells_flow.hpp"
#include "arrow_adapter/groups.hpp"
#include "arrow_adapter/rules.hpp"
#include "lib/module.hpp"

namespace quelm::lib {

namespace {

// A list or tuple as a borrowed array of items (kept alive by `holder`).
Result<std::span<PyObject*>> items_of(PyObject* obj, Ref& holder, const char* what) {
  holder = Ref::steal(PySequence_Fast(obj, what));
  if (!holder) return py::Error::current();
  return std::span<PyObject*>(PySequence_Fast_ITEMS(holder.get()),
                              static_cast<size_t>(PySequence_Fast_GET_SIZE(holder.get())));
}

// [(columns, [(keys, share), ...]), ...], each key read as category_key reads one.
Result<adapter::MarginScheme> margins_of(PyObject* obj) {
  adapter::MarginScheme out;
  Ref holder;
  for (PyObject* margin : QUELM_TRY(items_of(obj, holder, "margins must be a sequence"))) {
    Ref pair_holder;
    std::span<PyObject*> pair = QUELM_TRY(items_of(margin, pair_holder, "a margin must be a pair"));
    if (pair.size() != 2) return py::type_error("a margin must be a pair");
    adapter::MarginTargets mt;
    Ref columns_holder;
    for (PyObject* column : QUELM_TRY(items_of(pair[0], columns_holder, "margin columns must be a sequence"))) {
      mt.columns.push_back(QUELM_TRY(py::to_text(column)));
    }
    Ref shares_holder;
    for (PyObject* entry : QUELM_TRY(items_of(pair[1], shares_holder, "margin shares must be a sequence"))) {
      Ref entry_holder;
      std::span<PyObject*> kv = QUELM_TRY(items_of(entry, entry_holder, "a share must be a pair"));
      if (kv.size() != 2) return py::type_error("a share must be a pair");
      Ref keys_holder;
      std::span<PyObject*> keys = QUELM_TRY(items_of(kv[0], keys_holder, "a category must be a tuple"));
      if (keys.size() != mt.columns.size()) return py::type_error("a category must have one key per column");
      std::vector<adapter::TargetKey> category;
      for (PyObject* key : keys) category.push_back(QUELM_TRY(category_key(key)));
      const double share = QUELM_TRY(py::to_number(kv[1]));
      mt.shares.emplace_back(std::move(category), share);
    }
    out.push_back(std::move(mt));
  }
  return out;
}

// The text of a group value, comparable with the group key texts of a column: None names
// the null group, any other value reads as a key of rim_rake_by_scheme's schemes does.
Result<std::string> group_text(PyObject* key) {
  if (key == Py_None) return std::string(adapter::kNullGroupKey);
  return group_key_text(key);
}

Result<std::optional<std::string>> optional_text(PyObject* obj) {
  if (obj == Py_None) return std::optional<std::string>{};
  return std::optional<std::string>{QUELM_TRY(py::to_text(obj))};
}

// (rows, base, weight) of a category.
Ref sums_object(const adapter::CategorySums& sums) {
  return Ref::steal(Py_BuildValue("(ddd)", sums.rows, sums.base, sums.weight));
}

// The report of a group as plain values for quelm/_rake.py: (rows, left_null, left_zero,
// raked (rows, base, weight), weight_square, adjustment_sum, adjustment_square,
// weight_min, weight_max, at_min_cap, at_max_cap, trace, margins), each margin a pair
// (bytes of native doubles, four per target category: target proportion, rows, base, weight;
//  [(key text or None, rows, base, weight) per category without a target]).
Result<Ref> report_object(const adapter::GroupReport& report) {
  Ref trace = Ref::steal(PyList_New(static_cast<Py_ssize_t>(report.trace.size())));
  if (!trace) return py::Error::current();
  for (size_t i = 0; i < report.trace.size(); ++i) {
    PyObject* gap = PyFloat_FromDouble(report.trace[i]);
    if (gap == nullptr) return py::Error::current();
    PyList_SET_ITEM(trace.get(), static_cast<Py_ssize_t>(i), gap);
  }
  Ref margins = Ref::steal(PyList_New(0));
  if (!margins) return py::Error::current();
  for (const adapter::MarginReport& margin : report.margins) {
    // Four doubles per target category, packed in one bytes object: a group has a few of
    // these, a call may have a hundred thousand groups, and a tuple of floats per category
    // would be that many objects for the collector to walk.
    std::vector<double> packed;
    packed.reserve(4 * margin.targets.size());
    for (size_t k = 0; k < margin.targets.size(); ++k) {
      const adapter::CategorySums& sums = margin.targets[k];
      packed.insert(packed.end(), {margin.target_shares[k], sums.rows, sums.base, sums.weight});
    }
    Ref targets = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packed.data()),
                                                       static_cast<Py_ssize_t>(packed.size() * sizeof(double))));
    if (!targets) return py::Error::current();
    Ref others = Ref::steal(PyList_New(0));
    if (!others) return py::Error::current();
    for (const auto& [label, sums] : margin.others) {
      Ref text = label ? py::text_to_str(*label) : Ref::borrow(Py_None);
      if (!text) return py::Error::current();
      Ref item = Ref::steal(Py_BuildValue("(Oddd)", text.get(), sums.rows, sums.base, sums.weight));
      if (!item || PyList_Append(others.get(), item.get()) < 0) return py::Error::current();
    }
    Ref pair = Ref::steal(PyTuple_Pack(2, targets.get(), others.get()));
    if (!pair || PyList_Append(margins.get(), pair.get()) < 0) return py::Error::current();
  }
  Ref raked = sums_object(report.raked);
  if (!raked) return py::Error::current();
  Ref out = Ref::steal(Py_BuildValue("(dddOdddddddOO)", report.rows, report.left_null, report.left_zero, raked.get(),
                                     report.weight_square, report.adjustment_sum, report.adjustment_square,
                                     report.weight_min, report.weight_max, report.at_min_cap, report.at_max_cap,
                                     trace.get(), margins.get()));
  if (!out) return py::Error::current();
  return out;
}

Result<Ref> rake_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"data",         "by",           "targets",        "schemes",
                                      "default_scheme", "group_totals", "base_weight",  "frequency",
                                      "min_cap",      "max_cap",      "max_iterations", "convergence_threshold",
                                      "cap_correction", "drop_nulls", "total",          "weight_column"};
  PyObject* a[16];
  QUELM_TRY(py::bind_arguments("rake_cells", names, 16, args, nargs, kwnames, a));

  adapter::CellRakeCall call;
  // The position in the caller's list of schemes of the entry each of call.schemes holds.
  std::vector<long> scheme_entry;
  Py_ssize_t entry_index = -1;
  call.by = QUELM_TRY(py::to_text_list(a[1]));
  if (a[2] != Py_None) call.targets = QUELM_TRY(margins_of(a[2]));
  if (a[3] != Py_None) {
    Ref holder;
    for (PyObject* entry : QUELM_TRY(items_of(a[3], holder, "schemes must be a sequence"))) {
      ++entry_index;
      Ref pair_holder;
      std::span<PyObject*> pair = QUELM_TRY(items_of(entry, pair_holder, "a scheme must be a pair"));
      if (pair.size() != 2) return py::type_error("a scheme must be a pair");
      std::string key = QUELM_TRY(group_text(pair[0]));
      adapter::MarginScheme scheme = QUELM_TRY(margins_of(pair[1]));
      // A later key with the same text replaces the earlier scheme.
      bool replaced = false;
      for (size_t i = 0; i < call.schemes.size(); ++i) {
        if (call.schemes[i].first == key) {
          call.schemes[i].second = std::move(scheme);
          scheme_entry[i] = static_cast<long>(entry_index);
          replaced = true;
          break;
        }
      }
      if (!replaced) {
        call.schemes.emplace_back(std::move(key), std::move(scheme));
        scheme_entry.push_back(static_cast<long>(entry_index));
      }
    }
  }
  if (a[4] != Py_None) call.default_scheme = QUELM_TRY(margins_of(a[4]));
  if (a[5] != Py_None) {
    Ref holder;
    std::vector<std::pair<std::string, double>> shares;
    for (PyObject* entry : QUELM_TRY(items_of(a[5], holder, "group_totals must be a sequence"))) {
      Ref pair_holder;
      std::span<PyObject*> pair = QUELM_TRY(items_of(entry, pair_holder, "a group total must be a pair"));
      if (pair.size() != 2) return py::type_error("a group total must be a pair");
      std::string key = QUELM_TRY(group_text(pair[0]));
      const double share = QUELM_TRY(py::to_number(pair[1]));
      shares.emplace_back(std::move(key), share);
    }
    call.group_totals = std::move(shares);
  }
  call.base_weight = QUELM_TRY(optional_text(a[6]));
  call.frequency = QUELM_TRY(optional_text(a[7]));
  call.options.min_cap = QUELM_TRY(py::to_optional_number(a[8]));
  call.options.max_cap = QUELM_TRY(py::to_optional_number(a[9]));
  call.options.max_iterations = QUELM_TRY(py::to_count(a[10]));
  call.options.convergence_threshold = QUELM_TRY(py::to_number(a[11]));
  call.options.cap_correction = QUELM_TRY(py::to_flag(a[12]));
  call.drop_nulls = QUELM_TRY(py::to_flag(a[13]));
  call.total = QUELM_TRY(py::to_optional_number(a[14]));
  call.weight_column = QUELM_TRY(py::to_text(a[15]));

  arrow::RecordBatch batch = QUELM_TRY(import_record_batch(a[0]));

  // Coding, raking and writing the weights touch no Python object.
  std::optional<quelm::Result<adapter::CellRake>> raked;
  Py_BEGIN_ALLOW_THREADS
  raked.emplace(adapter::rake_on_cells(batch, call));
  Py_END_ALLOW_THREADS
  adapter::CellRake done = QUELM_TRY(py::or_value_error(std::move(*raked)));

  Ref table = QUELM_TRY(make_arrow_data(std::move(done.table)));
  Ref weights = QUELM_TRY(make_arrow_data(std::move(done.weights)));
  Ref groups = Ref::steal(PyList_New(0));
  if (!groups) return py::Error::current();
  for (const adapter::CellGroup& g : done.groups) {
    Ref result = QUELM_TRY(make_rake_result(g.summary));
    Ref key = py::text_to_str(g.key);
    if (!key) return py::Error::current();
    Ref report = QUELM_TRY(report_object(g.report));
    // The scheme of the group: 0 for the targets, the position of its entry in the list of
    // schemes, that list's length for the default scheme, -1 for none.
    long scheme = -1;
    if (g.scheme != nullptr) {
      if (call.targets && g.scheme == &*call.targets) scheme = 0;
      if (call.default_scheme && g.scheme == &*call.default_scheme) scheme = static_cast<long>(entry_index + 1);
      for (size_t i = 0; i < call.schemes.size(); ++i) {
        if (g.scheme == &call.schemes[i].second) scheme = scheme_entry[i];
      }
    }
    Ref item = Ref::steal(Py_BuildValue("(OLOOOl)", key.get(), static_cast<long long>(g.first_row),
                                        g.raked ? Py_True : Py_False, result.get(), report.get(),
                                        scheme));
    if (!item || PyList_Append(groups.get(), item.get()) < 0) return py::Error::current();
  }
  Ref rows = Ref::steal(PyLong_FromLongLong(static_cast<long long>(batch.num_rows)));
  if (!rows) return py::Error::current();
  Ref tuple = Ref::steal(PyTuple_Pack(4, table.get(), weights.get(), groups.get(), rows.get()));
  if (!tuple) return py::Error::current();
  return tuple;
}

PyObject* rake_cells(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::enter([&]() -> Result<Ref> { return rake_body(args, nargs, kwnames); });
}

// [(columns, [(keys, value), ...], is_share), ...] for calibrate_table; a key None names
// the null category.
Result<std::vector<adapter::CalibrationMargin>> calibration_margins_of(PyObject* obj) {
  std::vector<adapter::CalibrationMargin> out;
  Ref holder;
  for (PyObject* margin : QUELM_TRY(items_of(obj, holder, "margins must be a sequence"))) {
    Ref triple_holder;
    std::span<PyObject*> triple =
        QUELM_TRY(items_of(margin, triple_holder, "a margin must be a tuple (columns, totals, is_share)"));
    if (triple.size() != 3) return py::type_error("a margin must be a tuple (columns, totals, is_share)");
    adapter::CalibrationMargin cm;
    cm.columns = QUELM_TRY(py::to_text_list(triple[0]));
    Ref totals_holder;
    for (PyObject* entry : QUELM_TRY(items_of(triple[1], totals_holder, "margin totals must be a sequence"))) {
      Ref entry_holder;
      std::span<PyObject*> kv = QUELM_TRY(items_of(entry, entry_holder, "a margin total must be a pair"));
      if (kv.size() != 2) return py::type_error("a margin total must be a pair");
      Ref keys_holder;
      adapter::CalibrationCategory category;
      for (PyObject* key : QUELM_TRY(items_of(kv[0], keys_holder, "a category must be a tuple"))) {
        if (key == Py_None) {
          category.keys.emplace_back();
        } else {
          category.keys.emplace_back(QUELM_TRY(category_key(key)));
        }
      }
      category.value = QUELM_TRY(py::to_number(kv[1]));
      cm.categories.push_back(std::move(category));
    }
    cm.is_share = QUELM_TRY(py::to_flag(triple[2]));
    out.push_back(std::move(cm));
  }
  return out;
}

Result<Ref> calibrate_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"data",        "by",        "margins",        "continuous",
                                      "population",  "base_weight", "frequency",    "cluster",
                                      "method",      "bounds",    "max_iterations", "tolerance",
                                      "drop_nulls",  "weight_column", "g_column",   "units"};
  PyObject* a[16];
  QUELM_TRY(py::bind_arguments("calibrate_table", names, 16, args, nargs, kwnames, a));
  adapter::CalibrateCall call;
  call.by = QUELM_TRY(py::to_text_list(a[1]));
  call.margins = QUELM_TRY(calibration_margins_of(a[2]));
  {
    Ref holder;
    for (PyObject* entry : QUELM_TRY(items_of(a[3], holder, "continuous must be a sequence"))) {
      Ref pair_holder;
      std::span<PyObject*> pair = QUELM_TRY(items_of(entry, pair_holder, "a continuous total must be a pair"));
      if (pair.size() != 2) return py::type_error("a continuous total must be a pair (column, total)");
      std::string name = QUELM_TRY(py::to_text(pair[0]));
      const double total = QUELM_TRY(py::to_number(pair[1]));
      call.continuous.emplace_back(std::move(name), total);
    }
  }
  call.population = QUELM_TRY(py::to_optional_number(a[4]));
  call.base_weight = QUELM_TRY(optional_text(a[5]));
  call.frequency = QUELM_TRY(optional_text(a[6]));
  call.cluster = QUELM_TRY(optional_text(a[7]));
  const std::string method = QUELM_TRY(py::to_text(a[8]));
  if (method == "linear") {
    call.method = engine::calibration::Method::Linear;
  } else if (method == "raking") {
    call.method = engine::calibration::Method::Raking;
  } else if (method == "logit") {
    call.method = engine::calibration::Method::Logit;
  } else {
    return py::value_error("method must be 'linear', 'raking' or 'logit', not '" + method + "'");
  }
  if (a[9] != Py_None) {
    Ref holder;
    std::span<PyObject*> pair = QUELM_TRY(items_of(a[9], holder, "bounds must be a pair (lower, upper)"));
    if (pair.size() != 2) return py::type_error("bounds must be a pair (lower, upper)");
    call.bounds = std::pair<double, double>{QUELM_TRY(py::to_number(pair[0])), QUELM_TRY(py::to_number(pair[1]))};
  }
  call.max_iterations = QUELM_TRY(py::to_count(a[10]));
  call.tolerance = QUELM_TRY(py::to_number(a[11]));
  call.drop_nulls = QUELM_TRY(py::to_flag(a[12]));
  call.weight_column = QUELM_TRY(py::to_text(a[13]));
  call.g_column = QUELM_TRY(optional_text(a[14]));
  call.units = QUELM_TRY(py::to_flag(a[15]));

  arrow::RecordBatch batch = QUELM_TRY(import_record_batch(a[0]));
  std::optional<quelm::Result<adapter::Calibrated>> ran;
  Py_BEGIN_ALLOW_THREADS
  ran.emplace(adapter::calibrate_table(batch, call));
  Py_END_ALLOW_THREADS
  adapter::Calibrated done = QUELM_TRY(py::or_value_error(std::move(*ran)));

  Ref table = QUELM_TRY(make_arrow_data(std::move(done.table)));
  Ref weights = QUELM_TRY(make_arrow_data(std::move(done.weights)));
  Ref g_column = Ref::borrow(Py_None);
  if (done.g) g_column = QUELM_TRY(make_arrow_data(std::move(*done.g)));
  Ref groups = Ref::steal(PyList_New(0));
  if (!groups) return py::Error::current();
  static const char* const kinds[] = {"population", "category", "total"};
  for (const adapter::CalibratedGroup& g : done.groups) {
    Ref constraints = Ref::steal(PyList_New(0));
    if (!constraints) return py::Error::current();
    for (const adapter::ConstraintReport& c : g.constraints) {
      Ref margin = c.kind == adapter::ConstraintKind::Population ? Ref::borrow(Py_None) : py::text_to_str(c.margin);
      Ref category = c.category ? py::text_to_str(*c.category) : Ref::borrow(Py_None);
      if (!margin || !category) return py::Error::current();
      Ref item = Ref::steal(Py_BuildValue("(sOOddd)", kinds[static_cast<int>(c.kind)], margin.get(), category.get(),
                                          c.target, c.before, c.after));
      if (!item || PyList_Append(constraints.get(), item.get()) < 0) return py::Error::current();
    }
    Ref key = py::text_to_str(g.key);
    if (!key) return py::Error::current();
    Ref item = Ref::steal(Py_BuildValue("(OLOKdOdddKKKd)", key.get(), static_cast<long long>(g.first_row),
                                        g.converged ? Py_True : Py_False,
                                        static_cast<unsigned long long>(g.iterations), g.max_gap, constraints.get(),
                                        g.g_min, g.g_max, g.respondents, static_cast<unsigned long long>(g.units),
                                        static_cast<unsigned long long>(g.negative),
                                        static_cast<unsigned long long>(g.zero), g.efficiency));
    if (!item || PyList_Append(groups.get(), item.get()) < 0) return py::Error::current();
  }
  Ref units = Ref::borrow(Py_None);
  if (done.units) units = QUELM_TRY(make_arrow_data(std::move(*done.units)));
  Ref tuple = Ref::steal(PyTuple_Pack(5, table.get(), weights.get(), g_column.get(), groups.get(), units.get()));
  if (!tuple) return py::Error::current();
  return tuple;
}

PyObject* calibrate_table(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::enter([&]() -> Result<Ref> { return calibrate_body(args, nargs, kwnames); });
}

PyMethodDef function_defs[] = {
    {"rake_cells", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rake_cells)),
     METH_FASTCALL | METH_KEYWORDS,
     "rake_cells(data, by, targets, schemes, default_scheme, group_totals, base_weight, frequency, min_cap, "
     "max_cap, max_iterations, convergence_threshold, cap_correction, drop_nulls, total, weight_column)\n--\n\n"
     "The native part of quelm.rake; call quelm.rake instead."},
    {"calibrate_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(calibrate_table)),
     METH_FASTCALL | METH_KEYWORDS,
     "calibrate_table(data, by, margins, continuous, population, base_weight, frequency, cluster, method, "
     "bounds, max_iterations, tolerance, drop_nulls, weight_column, g_column, units)\n--\n\n"
     "The native part of quelm.calibrate; call quelm.calibrate instead."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  PyObject* done = py::enter([module]() -> Result<Ref> {
    if (PyModule_AddFunctions(module, function_defs) < 0) return py::Error::current();
    Ref all = Ref::steal(Py_BuildValue("[ss]", "rake_cells", "calibrate_table"));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return py::Error::current();
    return Ref::borrow(Py_None);
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_MOD_GIL_NOT_USED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_quelm_weighting", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace quelm::lib

PyMODINIT_FUNC PyInit__quelm_weighting(void) { return PyModuleDef_Init(&quelm::lib::module_def); }
