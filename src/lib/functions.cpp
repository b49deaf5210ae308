// The three module functions: binding and conversion of the arguments, the import of the
// table, the parsing of the targets, then the call flow below the Python layer, and the
// returned tuple.
#include <unordered_map>

#include "arrow_adapter/flows.hpp"
#include "arrow_adapter/groups.hpp"
#include "lib/module.hpp"

namespace quelm::lib {

namespace {

// The arguments every function shares, converted.
struct CommonOptions {
  // These defaults mirror the documented signatures. convert_common_head and convert_common_tail
  // overwrite each one.
  std::string weight_column = "weight";
  uint64_t max_iterations = 1000;
  double convergence_threshold = 0.01;
  std::optional<double> min_cap;
  std::optional<double> max_cap;
  bool drop_nulls = true;
  std::optional<double> total;
  bool cap_correction = true;

  // Covers only the engine's options. drop_nulls, total and weight_column go onto the RakeCall in
  // common_call.
  engine::RakeOptions engine_options() const {
    engine::RakeOptions o;
    o.min_cap = min_cap;
    o.max_cap = max_cap;
    o.max_iterations = max_iterations;
    o.convergence_threshold = convergence_threshold;
    o.cap_correction = cap_correction;
    return o;
  }
};

// The default of a required object argument (binding has made sure that it is given).
PyObject* const kNoObject = nullptr;

// The common parameters from weight_column to drop_nulls, which every function takes in
// this order, `args` pointing at weight_column's slot.
py::Status convert_common_head(PyObject* const* args, CommonOptions& o) {
  // args[0] to args[5] are, in order, weight_column, max_iterations, convergence_threshold,
  // min_cap, max_cap and drop_nulls. Each conversion names its parameter, so an error points to
  // it.
  o.weight_column = QUELM_TRY(py::convert_argument("weight_column", args[0], std::string("weight"), py::to_text));
  o.max_iterations = QUELM_TRY(py::convert_argument("max_iterations", args[1], uint64_t{1000}, py::to_count));
  o.convergence_threshold =
      QUELM_TRY(py::convert_argument("convergence_threshold", args[2], 0.01, py::to_number));
  o.min_cap = QUELM_TRY(py::convert_argument("min_cap", args[3], std::optional<double>{}, py::to_optional_number));
  o.max_cap = QUELM_TRY(py::convert_argument("max_cap", args[4], std::optional<double>{}, py::to_optional_number));
  o.drop_nulls = QUELM_TRY(py::convert_argument("drop_nulls", args[5], true, py::to_flag));
  return Ok{};
}

// The last two common parameters, total and cap_correction.
py::Status convert_common_tail(PyObject* total, PyObject* cap_correction, CommonOptions& o) {
  // Kept apart from the head because rim_rake_by_scheme places group_totals between drop_nulls and
  // total, so these two slots do not follow the head directly.
  o.total = QUELM_TRY(py::convert_argument("total", total, std::optional<double>{}, py::to_optional_number));
  o.cap_correction = QUELM_TRY(py::convert_argument("cap_correction", cap_correction, true, py::to_flag));
  return Ok{};
}

// engine_options is read before weight_column is moved out of `o`. rim_rake_by_scheme passes an
// empty list of target columns.
adapter::RakeCall common_call(CommonOptions&& o, std::vector<std::string>&& target_columns) {
  adapter::RakeCall call;
  call.target_columns = std::move(target_columns);
  call.options = o.engine_options();
  call.drop_nulls = o.drop_nulls;
  call.total = o.total;
  call.weight_column = std::move(o.weight_column);
  return call;
}

// PyTuple_SET_ITEM steals a reference, so release() hands ownership of both objects to the tuple.
// If PyTuple_New fails, the two Refs still own them.
Result<Ref> result_tuple(Ref table, Ref results) {
  Ref tuple = Ref::steal(PyTuple_New(2));
  if (!tuple) return py::Error::current();
  PyTuple_SET_ITEM(tuple.get(), 0, table.release());
  PyTuple_SET_ITEM(tuple.get(), 1, results.release());
  return tuple;
}

// There are eleven parameters, and the first three, data, target_columns and targets, are
// required. Every argument is converted before import, so a bad argument raises before the data's
// __arrow_c_stream__ is called.
Result<Ref> rim_rake_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"data",           "target_columns", "targets",
                                      "weight_column",  "max_iterations", "convergence_threshold",
                                      "min_cap",        "max_cap",        "drop_nulls",
                                      "total",          "cap_correction"};
  PyObject* a[11];
  QUELM_TRY(py::bind_arguments("rim_rake", names, 3, args, nargs, kwnames, a));

  PyObject* data = a[0];
  std::vector<std::string> target_columns =
      QUELM_TRY(py::convert_argument("target_columns", a[1], std::vector<std::string>{}, py::to_text_list));
  // kNoObject serves as the default because targets is required and binding has already supplied
  // it.
  PyObject* targets = QUELM_TRY(py::convert_argument("targets", a[2], kNoObject, py::to_mapping));
  CommonOptions o;
  // a + 3 is weight_column's slot, the first of the six head parameters.
  QUELM_TRY(convert_common_head(a + 3, o));
  QUELM_TRY(convert_common_tail(a[9], a[10], o));

  arrow::RecordBatch batch = QUELM_TRY(import_record_batch(data));
  adapter::TargetSet parsed = QUELM_TRY(parse_targets(targets));

  adapter::RakeCall call = common_call(std::move(o), std::move(target_columns));
  // An error from the raking is turned into a Python exception by or_value_error.
  adapter::TableRake raked = QUELM_TRY(py::or_value_error(adapter::rake_table(batch, parsed, call)));

  Ref table = QUELM_TRY(make_arrow_data(std::move(raked.table)));
  Ref result = QUELM_TRY(make_rake_result(raked.summary));
  return result_tuple(std::move(table), std::move(result));
}

// Builds a dict from each group's key text to its RakeResult, in the order of raked.groups. If two
// groups had the same key text, the later one would replace the earlier. The table is wrapped only
// after the dict is complete.
Result<Ref> grouped_result(adapter::GroupedRake&& raked) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return py::Error::current();
  for (const auto& [key, summary] : raked.groups) {
    Ref k = py::text_to_str(key);
    if (!k) return py::Error::current();
    Ref r = QUELM_TRY(make_rake_result(summary));
    if (PyDict_SetItem(dict.get(), k.get(), r.get()) < 0) return py::Error::current();
  }
  Ref table = QUELM_TRY(make_arrow_data(std::move(raked.table)));
  return result_tuple(std::move(table), std::move(dict));
}

// There are twelve parameters, and the first four are required, group_columns among them, so the
// head starts at a + 4.
Result<Ref> rim_rake_grouped_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"data",           "target_columns",        "targets", "group_columns",
                                      "weight_column",  "max_iterations",        "convergence_threshold",
                                      "min_cap",        "max_cap",               "drop_nulls",
                                      "total",          "cap_correction"};
  PyObject* a[12];
  QUELM_TRY(py::bind_arguments("rim_rake_grouped", names, 4, args, nargs, kwnames, a));
  std::vector<std::string> target_columns =
      QUELM_TRY(py::convert_argument("target_columns", a[1], std::vector<std::string>{}, py::to_text_list));
  PyObject* targets = QUELM_TRY(py::convert_argument("targets", a[2], kNoObject, py::to_mapping));
  std::vector<std::string> group_columns =
      QUELM_TRY(py::convert_argument("group_columns", a[3], std::vector<std::string>{}, py::to_text_list));
  CommonOptions o;
  QUELM_TRY(convert_common_head(a + 4, o));
  QUELM_TRY(convert_common_tail(a[10], a[11], o));

  arrow::RecordBatch batch = QUELM_TRY(import_record_batch(a[0]));
  adapter::TargetSet parsed = QUELM_TRY(parse_targets(targets));

  adapter::GroupedCall call;
  call.common = common_call(std::move(o), std::move(target_columns));
  call.group_columns = std::move(group_columns);
  return grouped_result(QUELM_TRY(py::or_value_error(adapter::rake_grouped(batch, parsed, call))));
}

// There are thirteen parameters, and data, group_column and schemes are required. group_totals is
// converted between the head and the tail, matching its place in the signature.
Result<Ref> rim_rake_by_scheme_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"data",       "group_column",   "schemes",
                                      "default_scheme", "weight_column", "max_iterations",
                                      "convergence_threshold", "min_cap", "max_cap",
                                      "drop_nulls", "group_totals",   "total",
                                      "cap_correction"};
  PyObject* a[13];
  QUELM_TRY(py::bind_arguments("rim_rake_by_scheme", names, 3, args, nargs, kwnames, a));
  std::string group_column = QUELM_TRY(py::convert_argument("group_column", a[1], std::string(), py::to_text));
  PyObject* schemes = QUELM_TRY(py::convert_argument("schemes", a[2], kNoObject, py::to_mapping));
  std::optional<PyObject*> default_scheme =
      QUELM_TRY(py::convert_argument("default_scheme", a[3], std::optional<PyObject*>{}, py::to_optional_mapping));
  CommonOptions o;
  QUELM_TRY(convert_common_head(a + 4, o));
  std::optional<PyObject*> group_totals =
      QUELM_TRY(py::convert_argument("group_totals", a[10], std::optional<PyObject*>{}, py::to_optional_mapping));
  QUELM_TRY(convert_common_tail(a[11], a[12], o));

  arrow::RecordBatch batch = QUELM_TRY(import_record_batch(a[0]));

  adapter::SchemeCall call;
  // There are no target columns, because the columns come from each scheme's targets.
  call.common = common_call(std::move(o), {});
  call.group_column = std::move(group_column);
  if (default_scheme) call.default_scheme = QUELM_TRY(parse_targets(*default_scheme));
  std::unordered_map<std::string, size_t> scheme_index;
  // Keys are compared by their group key text, so 1 and "1" both read as "1". For {1: A, "1": B}
  // there is one entry "1" holding B, kept at the position where 1 first appeared.
  QUELM_TRY(py::for_each_item(schemes, [&](PyObject* key, PyObject* value) -> py::Status {
    std::string text = QUELM_TRY(group_key_text(key));
    // PyDict_Check also accepts dict subclasses, which parse_targets can then read as a dict.
    if (!PyDict_Check(value)) return py::cast_error(value, "dict");
    adapter::TargetSet parsed = QUELM_TRY(parse_targets(value));
    auto [it, inserted] = scheme_index.try_emplace(text, call.schemes.size());
    if (inserted) {
      call.schemes.emplace_back(std::move(text), std::move(parsed));
    } else {
      call.schemes[it->second].second = std::move(parsed);
    }
    return Ok{};
  }));
  // Keys that share a text are merged as the schemes are: the last share wins and the first
  // position is kept.
  if (group_totals) {
    std::vector<std::pair<std::string, double>> totals;
    std::unordered_map<std::string, size_t> total_index;
    QUELM_TRY(py::for_each_item(*group_totals, [&](PyObject* key, PyObject* value) -> py::Status {
      std::string text = QUELM_TRY(group_key_text(key));
      const double share = QUELM_TRY(py::to_number(value));
      auto [it, inserted] = total_index.try_emplace(text, totals.size());
      if (inserted) {
        totals.emplace_back(std::move(text), share);
      } else {
        totals[it->second].second = share;
      }
      return Ok{};
    }));
    call.group_totals = std::move(totals);
  }

  return grouped_result(QUELM_TRY(py::or_value_error(adapter::rake_by_scheme(batch, call))));
}

}  // namespace

// The three public entries each run their body under py::enter.
PyObject* rim_rake(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::enter([&] { return rim_rake_body(args, nargs, kwnames); });
}

PyObject* rim_rake_grouped(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::enter([&] { return rim_rake_grouped_body(args, nargs, kwnames); });
}

PyObject* rim_rake_by_scheme(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::enter([&] { return rim_rake_by_scheme_body(args, nargs, kwnames); });
}

}  // namespace quelm::lib
