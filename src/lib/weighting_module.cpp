// The module `quelm._quelm_weighting`: the native entry of quelm.rake and quelm.calibrate.
// rake_cells takes the arguments that the Python front (quelm/_rake.py) has already
// checked and put into plain lists, imports the table, converts the margins, then runs the raking on
// cells detached from the interpreter, and returns the weighted table, the weight column
// and the groups: per group a RakeResult and, packed, the sums its report is made of. It
// lives in the shared object of quelm._quelm_engine (python/quelm/_quelm_weighting.py
// loads it from there), so its RakeResult and _ArrowData instances belong to the same
// classes and its raking runs on the same task pool. calibrate_table does the same for
// quelm.calibrate: it returns the table with the weight column, the weight and g columns,
// per group its convergence and constraints' totals, and on request a table of the units.
#include <algorithm>

#include "arrow_adapter/calibrate_flow.hpp"
#include "arrow_adapter/cells_flow.hpp"
#include "arrow_adapter/groups.hpp"
#include "arrow_adapter/rules.hpp"
#include "lib/module.hpp"
#include "pool/pool.hpp"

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

// The groups of a raking packed for quelm/_run.py and quelm/_report.py: a few objects
// for the whole call rather than dozens per group (a call may have a hundred thousand
// groups, and every object is work for the allocator and the collector while the
// interpreter waits). Numbers are native-endian int64, uint8 or double, one entry per group
// unless said otherwise:
//   first_rows (int64), raked (uint8), schemes (int64: 0 for the targets, the position of
//   its entry in the list of schemes, that list's length for the default scheme, -1 for
//   none), figures (kFigures doubles per group: rows, left_null, left_zero, raked rows,
//   raked base, raked weight, weight_square, adjustment_sum, adjustment_square,
//   weight_min, weight_max, at_min_cap, at_max_cap), trace_ends (int64: where the group's
//   gaps end in traces), traces (double), margin_ends (int64 per margin of every group:
//   where its doubles end in margin_values), group_margins (int64: where the group's
//   margins end in margin_ends), margin_values (double, four per target category: target
//   proportion, rows, base, weight).
// The categories without a target are the list `others` of (group, margin, key text or
// None, rows, base, weight); keys and results are lists of str and RakeResult.
constexpr size_t kFigures = 13;

// The packed groups are written straight into the bytes objects that hand them over, made
// at their exact sizes (the traces of a call's groups can be tens of megabytes), each
// group's share of them from where the groups before it end.
struct PackedSizes {
  size_t groups = 0;
  // Per group and one past the last: where its gaps, its margins and its margins' doubles
  // start.
  std::vector<int64_t> traces, margins, margin_values;
};

PackedSizes packed_sizes(const std::vector<adapter::CellGroup>& groups) {
  PackedSizes out;
  out.groups = groups.size();
  for (auto* v : {&out.traces, &out.margins, &out.margin_values}) v->assign(groups.size() + 1, 0);
  for (size_t g = 0; g < groups.size(); ++g) {
    const adapter::GroupReport& r = groups[g].report;
    int64_t values = 0;
    for (const adapter::MarginReport& margin : r.margins) values += 4 * static_cast<int64_t>(margin.targets.size());
    out.traces[g + 1] = out.traces[g] + static_cast<int64_t>(r.trace.size());
    out.margins[g + 1] = out.margins[g] + static_cast<int64_t>(r.margins.size());
    out.margin_values[g + 1] = out.margin_values[g] + values;
  }
  return out;
}

// The bytes objects of the packed groups, and where each one's numbers go.
struct PackedGroups {
  Ref first_rows, raked, schemes, figures, trace_ends, traces, margin_ends, group_margins, margin_values;
  int64_t* first_row_at = nullptr;
  uint8_t* raked_at = nullptr;
  int64_t* scheme_at = nullptr;
  double* figure_at = nullptr;
  int64_t* trace_end_at = nullptr;
  double* trace_at = nullptr;
  int64_t* margin_end_at = nullptr;
  int64_t* group_margin_at = nullptr;
  double* margin_value_at = nullptr;
};

// A bytes object of `count` numbers of type T, to be filled before anything else sees it.
template <class T>
Result<Ref> uninitialized_bytes(size_t count, T*& data) {
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(T))));
  if (!out) return py::Error::current();
  data = reinterpret_cast<T*>(PyBytes_AS_STRING(out.get()));
  return out;
}

Result<PackedGroups> packed_groups_of(const PackedSizes& sizes) {
  PackedGroups out;
  const size_t n = sizes.groups;
  out.first_rows = QUELM_TRY(uninitialized_bytes(n, out.first_row_at));
  out.raked = QUELM_TRY(uninitialized_bytes(n, out.raked_at));
  out.schemes = QUELM_TRY(uninitialized_bytes(n, out.scheme_at));
  out.figures = QUELM_TRY(uninitialized_bytes(n * kFigures, out.figure_at));
  out.trace_ends = QUELM_TRY(uninitialized_bytes(n, out.trace_end_at));
  out.traces = QUELM_TRY(uninitialized_bytes(static_cast<size_t>(sizes.traces[n]), out.trace_at));
  out.margin_ends = QUELM_TRY(uninitialized_bytes(static_cast<size_t>(sizes.margins[n]), out.margin_end_at));
  out.group_margins = QUELM_TRY(uninitialized_bytes(n, out.group_margin_at));
  out.margin_values = QUELM_TRY(uninitialized_bytes(static_cast<size_t>(sizes.margin_values[n]), out.margin_value_at));
  return out;
}

// Fills the bytes objects of packed_groups_of(sizes), sizes = packed_sizes(groups), the
// groups on the task pool (each writes its own share). Does not touch the interpreter.
// `scheme_number` gives each group's scheme number.
template <class SchemeNumber>
void pack_groups(const std::vector<adapter::CellGroup>& groups, const PackedSizes& sizes, SchemeNumber scheme_number,
                 const PackedGroups& out) {
  (void)pool::parallel_for(groups.size(), [&](size_t i) -> Status {  // cannot fail
    const adapter::CellGroup& g = groups[i];
    const adapter::GroupReport& r = g.report;
    out.first_row_at[i] = static_cast<int64_t>(g.first_row);
    out.raked_at[i] = g.raked ? 1 : 0;
    out.scheme_at[i] = static_cast<int64_t>(scheme_number(g));
    const double figures[kFigures] = {r.rows,        r.left_null,         r.left_zero,    r.raked.rows,
                                      r.raked.base,  r.raked.weight,      r.weight_square, r.adjustment_sum,
                                      r.adjustment_square, r.weight_min,  r.weight_max,   r.at_min_cap,
                                      r.at_max_cap};
    std::copy(figures, figures + kFigures, out.figure_at + i * kFigures);
    std::copy(r.trace.begin(), r.trace.end(), out.trace_at + sizes.traces[i]);
    out.trace_end_at[i] = sizes.traces[i + 1];
    int64_t margins = sizes.margins[i];
    int64_t values = sizes.margin_values[i];
    for (const adapter::MarginReport& margin : r.margins) {
      for (size_t k = 0; k < margin.targets.size(); ++k) {
        const adapter::CategorySums& sums = margin.targets[k];
        double* at = out.margin_value_at + values;
        at[0] = margin.target_shares[k];
        at[1] = sums.rows;
        at[2] = sums.base;
        at[3] = sums.weight;
        values += 4;
      }
      out.margin_end_at[margins++] = values;
    }
    out.group_margin_at[i] = sizes.margins[i + 1];
    return ok_status();
  });
}

// The categories without a target of every group: [(group, margin, key text or None, rows,
// base, weight), ...].
Result<Ref> others_object(const std::vector<adapter::CellGroup>& groups) {
  Ref others = Ref::steal(PyList_New(0));
  if (!others) return py::Error::current();
  for (size_t g = 0; g < groups.size(); ++g) {
    const std::vector<adapter::MarginReport>& margins = groups[g].report.margins;
    for (size_t j = 0; j < margins.size(); ++j) {
      for (const auto& [label, sums] : margins[j].others) {
        Ref text = label ? py::text_to_str(*label) : Ref::borrow(Py_None);
        if (!text) return py::Error::current();
        Ref item = Ref::steal(Py_BuildValue("(nnOddd)", static_cast<Py_ssize_t>(g), static_cast<Py_ssize_t>(j),
                                            text.get(), sums.rows, sums.base, sums.weight));
        if (!item || PyList_Append(others.get(), item.get()) < 0) return py::Error::current();
      }
    }
  }
  return others;
}

Result<Ref> rake_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"data",         "by",           "targets",        "schemes",
                                      "default_scheme", "group_totals", "base_weight",  "frequency",
                                      "min_cap",      "max_cap",      "max_iterations", "convergence_threshold",
                                      "cap_correction", "drop_nulls", "total",          "weight_column",
                                      "bounds"};
  PyObject* a[17];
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
  if (a[16] != nullptr && a[16] != Py_None) {
    Ref holder;
    std::span<PyObject*> pair = QUELM_TRY(items_of(a[16], holder, "bounds must be a pair (lower, upper)"));
    if (pair.size() != 2) return py::type_error("bounds must be a pair (lower, upper)");
    call.options.bounds =
        std::pair<double, double>{QUELM_TRY(py::to_number(pair[0])), QUELM_TRY(py::to_number(pair[1]))};
  }

  arrow::RecordBatch batch = QUELM_TRY(import_record_batch(a[0]));

  // Coding, raking and writing the weights touch no Python object.
  std::optional<quelm::Result<adapter::CellRake>> raked;
  Py_BEGIN_ALLOW_THREADS
  raked.emplace(adapter::rake_on_cells(batch, call));
  Py_END_ALLOW_THREADS
  adapter::CellRake done = QUELM_TRY(py::or_value_error(std::move(*raked)));

  // The scheme number of a group (see PackedGroups).
  auto scheme_number = [&](const adapter::CellGroup& g) -> long {
    long scheme = -1;
    if (g.scheme != nullptr) {
      if (call.targets && g.scheme == &*call.targets) scheme = 0;
      if (call.default_scheme && g.scheme == &*call.default_scheme) scheme = static_cast<long>(entry_index + 1);
      for (size_t i = 0; i < call.schemes.size(); ++i) {
        if (g.scheme == &call.schemes[i].second) scheme = scheme_entry[i];
      }
    }
    return scheme;
  };
  PackedSizes sizes;
  Py_BEGIN_ALLOW_THREADS
  sizes = packed_sizes(done.groups);
  Py_END_ALLOW_THREADS
  const PackedGroups packed = QUELM_TRY(packed_groups_of(sizes));
  Py_BEGIN_ALLOW_THREADS
  pack_groups(done.groups, sizes, scheme_number, packed);
  Py_END_ALLOW_THREADS

  Ref table = QUELM_TRY(make_arrow_data(std::move(done.table)));
  Ref weights = QUELM_TRY(make_arrow_data(std::move(done.weights)));
  const Py_ssize_t n_groups = static_cast<Py_ssize_t>(done.groups.size());
  Ref keys = Ref::steal(PyList_New(n_groups));
  Ref results = Ref::steal(PyList_New(n_groups));
  if (!keys || !results) return py::Error::current();
  for (Py_ssize_t g = 0; g < n_groups; ++g) {
    const adapter::CellGroup& group = done.groups[static_cast<size_t>(g)];
    Ref key = py::text_to_str(group.key);
    if (!key) return py::Error::current();
    Ref result = QUELM_TRY(make_rake_result(group.summary));
    PyList_SET_ITEM(keys.get(), g, key.release());
    PyList_SET_ITEM(results.get(), g, result.release());
  }
  Ref others = QUELM_TRY(others_object(done.groups));
  // The native groups (their reports' vectors) are freed without holding the interpreter,
  // on the task pool.
  Py_BEGIN_ALLOW_THREADS
  (void)pool::parallel_for(done.groups.size(), [&](size_t g) -> Status {  // cannot fail
    done.groups[g] = adapter::CellGroup{};
    return ok_status();
  });
  std::vector<adapter::CellGroup>().swap(done.groups);
  Py_END_ALLOW_THREADS
  Ref groups = Ref::steal(PyTuple_Pack(12, keys.get(), results.get(), packed.first_rows.get(), packed.raked.get(),
                                       packed.schemes.get(), packed.figures.get(), packed.trace_ends.get(),
                                       packed.traces.get(), packed.margin_ends.get(), packed.group_margins.get(),
                                       packed.margin_values.get(), others.get()));
  if (!groups) return py::Error::current();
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
