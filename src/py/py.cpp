// The out-of-line half of the CPython layer (see py.hpp): error values raised as
// exceptions, the saved exception and the internal-fault exception, texts of objects for
// messages, argument binding with CPython's wording, and the conversions of the argument
// kinds.
#include "py/py.hpp"

namespace quelm::py {

namespace {

#if PY_VERSION_HEX < 0x030C0000
// 3.11 has no single-object form of the raised exception.
PyObject* take_raised_exception() {
  // PyErr_Fetch hands over new references to all three parts and clears the indicator; a null type
  // means no exception was pending.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  // The traceback is attached to the value so that it survives as a single object;
  // PyException_SetTraceback takes its own reference, which is why tb is still released below.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}
// PyErr_Restore consumes one reference to each argument. Py_TYPE gives a borrowed type, hence the
// increment. PyException_GetTraceback returns a new reference, and the caller's reference to exc
// is consumed.
void restore_raised_exception(PyObject* exc) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}
#else
// PyErr_GetRaisedException also clears the indicator, and PyErr_SetRaisedException consumes the
// reference it is given, matching the 3.11 pair above.
PyObject* take_raised_exception() { return PyErr_GetRaisedException(); }
void restore_raised_exception(PyObject* exc) { PyErr_SetRaisedException(exc); }
#endif

// Caches the internal-fault class for the life of the process, so the import and lookup run only
// on the first fault.
ProcessObject internal_fault_class;

Result<PyObject*> internal_fault_type() {
  return internal_fault_class.get([]() -> Result<Ref> {
    // The class lives in the Python package so that users can name it; a module loaded
    // outside the package gets an equivalent class of its own.
    Ref mod = Ref::steal(PyImport_ImportModule("quelm._errors"));
    if (mod) {
      Ref cls = Ref::steal(PyObject_GetAttrString(mod.get(), "InternalError"));
      if (cls && PyType_Check(cls.get()) &&
          PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.get()),
                           reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
        return cls;
      }
    }
    // Clears whatever the import or attribute lookup left pending before the fallback class is
    // built. When an attribute was found but is not a BaseException subclass, nothing is pending
    // and the clear does nothing.
    PyErr_Clear();
    // PyErr_NewException needs a dotted name; the part before the last dot becomes the class's
    // __module__ and the rest its name.
    Ref cls = Ref::steal(PyErr_NewException("quelm.InternalError", PyExc_BaseException, nullptr));
    if (!cls) return Error::current();
    return cls;
  });
}

}  // namespace

// Takes the pending exception out of the interpreter, which clears it, and holds that reference;
// exc_ is null when nothing was pending. In that case the destructor restores nothing, and an
// exception raised while the guard lives stays set.
SavedException::SavedException() : exc_(take_raised_exception()) {}
SavedException::~SavedException() {
  // Setting the saved exception replaces whatever is pending at this point, so an exception raised
  // during the guard's lifetime is discarded in favour of the saved one.
  if (exc_ != nullptr) restore_raised_exception(exc_);
}

void Error::raise() const {
  if (is_current()) {
    // Guarantees that a null return to the interpreter is always paired with an exception, even
    // when a current error was produced with nothing set.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    return;
  }
  Ref text = text_to_str(message_);
  // If decoding the message fails, the decode's own exception stays set in place of this error.
  if (!text) return;
  PyErr_SetObject(type_, text.get());
}

void raise_internal_fault(const char* message) {
  Result<PyObject*> cls = internal_fault_type();
  if (!cls.ok()) {
    // When the fault class itself cannot be obtained, the lookup's error is raised instead of the
    // fault.
    cls.error().raise();
    return;
  }
  Ref text = text_to_str(message);
  if (!text) return;
  PyErr_SetObject(cls.value(), text.get());
}

Ref text_to_str(std::string_view text) {
  // The "replace" handler puts U+FFFD in place of malformed bytes, so invalid UTF-8 in a message
  // does not make the decode fail.
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// Used while messages are built, so each failure is cleared and stands as "<unprintable>" instead
// of leaving an exception pending.
std::string str_of(PyObject* obj) {
  Ref s = Ref::steal(PyObject_Str(obj));
  if (!s) {
    PyErr_Clear();
    return "<unprintable>";
  }
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "replace"));
  if (!bytes) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

std::string qualified_type_name(PyTypeObject* type) {
  // The qualified name includes enclosing classes, so a nested class reads as "Outer.Inner".
  Ref name = Ref::steal(PyType_GetQualName(type));
  if (!name) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return std::string(utf8, static_cast<size_t>(size));
}

Error cast_error(PyObject* given, std::string_view expected) {
  std::string msg;
  if (given == Py_None) {
    msg.append("'None' is not an instance of '");
  } else {
    // For example, passing 5 where "str" is expected gives "'int' object is not an instance of
    // 'str'".
    const std::string name = qualified_type_name(Py_TYPE(given));
    msg.append("'").append(name).append("' object is not an instance of '");
  }
  msg.append(expected);
  msg += "'";
  return type_error(std::move(msg));
}

Error with_argument_name(const char* name, const Error& error) {
  const std::string prefix = std::string("argument '") + name + "': ";
  if (!error.is_current()) {
    // Only an exact TypeError value gets the prefix: with name "path", "'int' object is not an
    // instance of 'str'" becomes "argument 'path': 'int' object is not an instance of 'str'".
    if (error.type() == PyExc_TypeError) return type_error(prefix + error.message());
    return error;
  }
  PyObject* exc = take_raised_exception();
  if (exc == nullptr) return error;
  // The check is for the exact type, so subclasses of TypeError and all other exceptions are put
  // back untouched.
  if (!Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    restore_raised_exception(exc);
    return Error::current();
  }
  Ref old = Ref::steal(exc);
  std::string message = prefix + str_of(old.get());
  Ref text = text_to_str(message);
  if (!text) return Error::current();
  // A fresh TypeError is built from the prefixed text; of the old exception, only its cause is
  // carried over.
  Ref renamed = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
  if (!renamed) return Error::current();
  PyObject* cause = PyException_GetCause(old.get());  // new reference or null
  if (cause != nullptr) PyException_SetCause(renamed.get(), cause);  // steals
  restore_raised_exception(renamed.release());
  return Error::current();
}

// ---------------------------------------------------------------------------------------
// Binding

namespace {

// Joins names the way CPython lists missing arguments: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else if (i + 1 == names.size()) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

bool keyword_is(PyObject* kw, const char* name) {
  // The PyUnicode_Check guard keeps a keyword name that is not a str from ever matching a
  // parameter.
  return PyUnicode_Check(kw) && PyUnicode_CompareWithASCIIString(kw, name) == 0;
}

}  // namespace

Status bind_arguments(const char* display_name, std::span<const char* const> names, std::size_t required,
                      PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, std::span<PyObject*> out) {
  const size_t nparams = names.size();
  // PyVectorcall_NARGS masks out the PY_VECTORCALL_ARGUMENTS_OFFSET flag that may be set in
  // nargsf.
  const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  // Null marks a parameter as not given; out must have at least names.size() slots, since keywords
  // are written by parameter index.
  for (auto& slot : out) slot = nullptr;
  // Extra positionals are not stored here. They are reported only after the keywords are checked,
  // so f(1, 2, 3, bogus=1) with two parameters reports the unexpected keyword.
  for (size_t i = 0; i < nargs && i < nparams; ++i) out[i] = args[i];

  // Keywords first, as the interpreter does for Python functions.
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
    size_t index = nparams;
    for (size_t p = 0; p < nparams; ++p) {
      if (keyword_is(kw, names[p])) {
        index = p;
        break;
      }
    }
    if (index == nparams) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", display_name, kw);
      return Error::current();
    }
    // Set both when a positional already filled this slot and when an earlier keyword named the
    // same parameter.
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", display_name, names[index]);
      return Error::current();
    }
    // In the vectorcall layout, keyword values follow the positionals in args, in kwnames order.
    out[index] = args[nargs + static_cast<size_t>(k)];
  }

  if (nargs > nparams) {
    // For example, display name "f" with required 1, two parameters and three positionals gives
    // "f() takes from 1 to 2 positional arguments but 3 were given".
    PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu %s given", display_name,
                 required, nparams, nargs, nargs == 1 ? "was" : "were");
    return Error::current();
  }

  std::vector<const char*> missing;
  // Only the first `required` parameters are checked, and the missing ones are listed in parameter
  // order.
  for (size_t p = 0; p < required; ++p) {
    if (out[p] == nullptr) missing.push_back(names[p]);
  }
  if (!missing.empty()) {
    const std::string list = quoted_list(missing);
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", display_name,
                 missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
    return Error::current();
  }
  return Ok{};
}

// ---------------------------------------------------------------------------------------
// Conversions

namespace {

ProcessObject sequence_abc;

Result<PyObject*> sequence_type() {
  return sequence_abc.get([]() -> Result<Ref> {
    Ref mod = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref seq = mod ? Ref::steal(PyObject_GetAttrString(mod.get(), "Sequence")) : Ref();
    // The Python error is cleared and the failure is thrown as an InternalFault. The throw leaves
    // get() before anything is stored, so a later call tries the lookup again.
    if (!seq) {
      std::string why = "could not look up collections.abc.Sequence";
      PyErr_Clear();
      throw InternalFault(why);
    }
    return seq;
  });
}

Result<std::string> utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  // This fails for a str holding lone surrogates. The bytes are copied with their size, so
  // embedded NULs are kept.
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (utf8 == nullptr) return Error::current();
  return std::string(utf8, static_cast<size_t>(size));
}

// Recognises numpy's boolean scalar by its type name and __module__, without importing numpy. Any
// lookup failure is cleared and counts as not a numpy bool.
bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
      PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0) {
    return false;
  }
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

}  // namespace

Result<std::string> to_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return cast_error(obj, "str");
  return utf8_of(obj);
}

Result<std::vector<std::string>> to_text_list(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    // A str is itself a sequence of str, so accepting it would split a single name into
    // characters.
    return type_error("a str is not accepted where a sequence of str is expected; wrap the name in a list");
  }
  if (!PySequence_Check(obj)) {
    PyObject* seq = QUELM_TRY(sequence_type());
    // The message names the qualified name of collections.abc.Sequence as the expected type.
    return cast_error(obj, qualified_type_name(reinterpret_cast<PyTypeObject*>(seq)));
  }
  std::vector<std::string> out;
  // The hint only sizes the reservation, and a failed hint is cleared. The iteration alone decides
  // how many items are read.
  const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<size_t>(hint));
  }
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return Error::current();
  while (true) {
    Ref item = Ref::steal(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) return Error::current();
      break;
    }
    // The first item that is not a str fails the whole list.
    out.push_back(QUELM_TRY(to_text(item.get())));
  }
  return out;
}

Result<PyObject*> to_mapping(PyObject* obj) {
  // Accepts dict and its subclasses; the object comes back borrowed.
  if (!PyDict_Check(obj)) return cast_error(obj, "dict");
  return obj;
}

Result<std::optional<PyObject*>> to_optional_mapping(PyObject* obj) {
  if (obj == Py_None) return std::optional<PyObject*>{};
  return std::optional<PyObject*>{QUELM_TRY(to_mapping(obj))};
}

Result<uint64_t> to_count(PyObject* obj) {
  Ref index;
  PyObject* number = obj;
  if (!PyLong_Check(obj)) {
    // Values that are not ints go through __index__, so a float is rejected with TypeError.
    index = Ref::steal(PyNumber_Index(obj));
    if (!index) return Error::current();
    number = index.get();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(number);
  // The error sentinel cast to unsigned equals 2^64-1, so PyErr_Occurred tells a real
  // 18446744073709551615 apart from a negative value or an overflow, both of which raise
  // OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Error::current();
  return static_cast<uint64_t>(v);
}

Result<double> to_number(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  // Non-exact floats and other numbers go through PyFloat_AsDouble, where -1.0 is both a valid
  // result and the error sentinel.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return Error::current();
  return v;
}

Result<std::optional<double>> to_optional_number(PyObject* obj) {
  if (obj == Py_None) return std::optional<double>{};
  return std::optional<double>{QUELM_TRY(to_number(obj))};
}

Result<bool> to_flag(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  // Only True, False and numpy bools pass, so 1 or 0 is rejected. None skips the numpy probe and
  // gets the "'None' is not an instance" wording.
  if (obj != Py_None && is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return Error::current();
    return truth != 0;
  }
  return cast_error(obj, "bool");
}

Result<int64_t> to_int64(PyObject* obj) {
  const long long v = PyLong_AsLongLong(obj);
  // As with the other sentinels, a genuine -1 is told apart from a failure only by whether an
  // exception is pending.
  if (v == -1 && PyErr_Occurred()) return Error::current();
  return static_cast<int64_t>(v);
}

}  // namespace quelm::py
