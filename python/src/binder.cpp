#include "binder.h"

#include <cstring>

namespace zor::py {

namespace {

size_t required_positional(const Signature& sig) {
  size_t n = 0;
  while (n < sig.params.size() && sig.params[n].required) ++n;
  return n;
}

// The parameters that may be given by position.
size_t positional_count(const Signature& sig) {
  size_t n = 0;
  while (n < sig.params.size() && !sig.params[n].keyword_only) ++n;
  return n;
}

PyErr too_many_positional(const Signature& sig, Py_ssize_t given) {
  const size_t min = required_positional(sig);
  const size_t max = positional_count(sig);
  const char* was = given == 1 ? "was" : "were";
  std::string msg = std::string(sig.full_name) + " takes ";
  if (min == max)
    msg += std::to_string(max);
  else
    msg += "from " + std::to_string(min) + " to " + std::to_string(max);
  msg += " positional arguments but " + std::to_string(given) + " " + was + " given";
  return PyErr::type(std::move(msg));
}

PyErr missing_required(const Signature& sig, std::span<PyObject*> out) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.params.size(); ++i)
    if (sig.params[i].required && out[i] == nullptr) missing.push_back(sig.params[i].name);
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) list += (i + 1 == missing.size()) ? " and " : ", ";
    list += "'" + std::string(missing[i]) + "'";
  }
  return PyErr::type(std::string(sig.full_name) + " missing " + std::to_string(missing.size()) + " required " +
                     (missing.size() == 1 ? "positional argument: " : "positional arguments: ") + list);
}

// Places one keyword argument; `key` must be a str.
PyResult<void> place_keyword(const Signature& sig, PyObject* key, PyObject* value, std::span<PyObject*> out) {
  Py_ssize_t len = 0;
  const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
  if (k == nullptr) {
    PyErr_Clear();
    return Err(PyErr::type(std::string(sig.full_name) + " keywords must be strings"));
  }
  for (size_t i = 0; i < sig.params.size(); ++i) {
    if (std::strlen(sig.params[i].name) == static_cast<size_t>(len) && std::memcmp(sig.params[i].name, k, len) == 0) {
      if (out[i] != nullptr)
        return Err(PyErr::type(std::string(sig.full_name) + " got multiple values for argument '" + k + "'"));
      out[i] = value;
      return {};
    }
  }
  return Err(PyErr::type(std::string(sig.full_name) + " got an unexpected keyword argument '" + k + "'"));
}

PyResult<void> check_required(const Signature& sig, std::span<PyObject*> out) {
  for (size_t i = 0; i < sig.params.size(); ++i)
    if (sig.params[i].required && out[i] == nullptr) return Err(missing_required(sig, out));
  return {};
}

}  // namespace

PyResult<void> bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         std::span<PyObject*> out) {
  nargs = PyVectorcall_NARGS(nargs);
  std::fill(out.begin(), out.end(), nullptr);
  if (static_cast<size_t>(nargs) > positional_count(sig)) return Err(too_many_positional(sig, nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nk; ++i) {
      auto r = place_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out);
      if (!r) return r;
    }
  }
  return check_required(sig, out);
}

PyResult<void> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  std::fill(out.begin(), out.end(), nullptr);
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<size_t>(nargs) > positional_count(sig)) return Err(too_many_positional(sig, nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      auto r = place_keyword(sig, key, value, out);
      if (!r) return r;
    }
  }
  return check_required(sig, out);
}

std::string processing_note(const char* name) { return std::string("while processing '") + name + "'"; }

PyErr not_instance(PyObject* v, const char* expected, const char* name) {
  std::string msg = v == Py_None ? std::string("'None' is not an instance of '") + expected + "'"
                                 : "'" + type_name_of(v) + "' object is not an instance of '" + expected + "'";
  return PyErr::type(std::move(msg)).with_note(processing_note(name));
}

PyResult<std::string> str_to_utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &n);
  if (utf8 == nullptr) return Err(PyErr::fetch());
  return std::string(utf8, static_cast<size_t>(n));
}

PyResult<std::optional<std::string>> opt_str(PyObject* v, const char* name) {
  if (absent(v)) return std::optional<std::string>();
  if (!PyUnicode_Check(v)) return Err(not_instance(v, "str", name));
  auto s = str_to_utf8(v);
  if (!s) return Err(std::move(s.error()).with_note(processing_note(name)));
  return std::optional<std::string>(std::move(*s));
}

PyResult<std::string> req_str(PyObject* v, const char* name) {
  if (v == nullptr || !PyUnicode_Check(v)) return Err(not_instance(v ? v : Py_None, "str", name));
  auto s = str_to_utf8(v);
  if (!s) return Err(std::move(s.error()).with_note(processing_note(name)));
  return std::move(*s);
}

PyResult<std::optional<bool>> opt_bool(PyObject* v, const char* name) {
  if (absent(v)) return std::optional<bool>();
  if (PyBool_Check(v)) return std::optional<bool>(v == Py_True);
  // NumPy's boolean scalar counts as a bool; nothing else does.
  const char* tn = Py_TYPE(v)->tp_name;
  if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
    int t = PyObject_IsTrue(v);
    if (t < 0) return Err(PyErr::fetch().with_note(processing_note(name)));
    return std::optional<bool>(t == 1);
  }
  return Err(not_instance(v, "bool", name));
}

namespace {

constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

// The integer index of `v` (a new reference to an int), or the conversion's
// own error.
PyResult<Ref> integer_index(PyObject* v, const char* name) {
  Ref idx = Ref::steal(PyNumber_Index(v));
  if (!idx) return Err(PyErr::fetch().with_note(processing_note(name)));
  return idx;
}

}  // namespace

PyResult<std::optional<uint64_t>> opt_u64_in(PyObject* v, const char* name, uint64_t max) {
  if (absent(v)) return std::optional<uint64_t>();
  auto idx = integer_index(v, name);
  if (!idx) return Err(std::move(idx.error()));
  int overflow = 0;
  long long small = PyLong_AsLongLongAndOverflow(idx->get(), &overflow);
  if (small == -1 && PyErr_Occurred()) return Err(PyErr::fetch().with_note(processing_note(name)));
  uint64_t value = 0;
  if (overflow < 0 || (overflow == 0 && small < 0)) return Err(PyErr::overflow(kTooSmall).with_note(processing_note(name)));
  if (overflow > 0) {
    unsigned long long big = PyLong_AsUnsignedLongLong(idx->get());
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return Err(PyErr::overflow(kTooLarge).with_note(processing_note(name)));
    }
    value = big;
  } else {
    value = static_cast<uint64_t>(small);
  }
  if (value > max) return Err(PyErr::overflow(kTooLarge).with_note(processing_note(name)));
  return std::optional<uint64_t>(value);
}

PyResult<std::optional<int64_t>> opt_i64_in(PyObject* v, const char* name, int64_t min, int64_t max) {
  if (absent(v)) return std::optional<int64_t>();
  auto idx = integer_index(v, name);
  if (!idx) return Err(std::move(idx.error()));
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(idx->get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return Err(PyErr::fetch().with_note(processing_note(name)));
  if (overflow < 0 || (overflow == 0 && value < min))
    return Err(PyErr::overflow(kTooSmall).with_note(processing_note(name)));
  if (overflow > 0 || value > max) return Err(PyErr::overflow(kTooLarge).with_note(processing_note(name)));
  return std::optional<int64_t>(value);
}

PyResult<std::vector<std::string>> str_sequence(PyObject* v, const char* name) {
  if (v == nullptr) v = Py_None;
  if (PyUnicode_Check(v))
    return Err(PyErr::type("'str' object cannot be converted to a sequence of 'str'").with_note(processing_note(name)));
  if (!PySequence_Check(v)) return Err(not_instance(v, "Sequence", name));
  Ref fast = Ref::steal(PySequence_Fast(v, "expected a sequence"));
  if (!fast) return Err(PyErr::fetch().with_note(processing_note(name)));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyUnicode_Check(items[i])) return Err(not_instance(items[i], "str", name));
    auto s = str_to_utf8(items[i]);
    if (!s) return Err(std::move(s.error()).with_note(processing_note(name)));
    out.push_back(std::move(*s));
  }
  return out;
}

PyResult<std::vector<uint8_t>> byte_string(PyObject* v, const char* name) {
  if (PyBytes_Check(v)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(v));
    return std::vector<uint8_t>(p, p + PyBytes_GET_SIZE(v));
  }
  if (PyByteArray_Check(v)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(v));
    return std::vector<uint8_t>(p, p + PyByteArray_GET_SIZE(v));
  }
  if (PyUnicode_Check(v) || !PySequence_Check(v)) return Err(not_instance(v, "bytes", name));
  Ref fast = Ref::steal(PySequence_Fast(v, "expected a sequence"));
  if (!fast) return Err(PyErr::fetch().with_note(processing_note(name)));
  std::vector<uint8_t> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    PyObject* b = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (b == Py_None) return Err(not_instance(b, "int", name));
    auto x = opt_int<uint8_t>(b, name);
    if (!x) return Err(std::move(x.error()));
    out.push_back(**x);
  }
  return out;
}

PyResult<PyObject*> dict_arg(PyObject* v, const char* name) {
  if (v == nullptr || !PyDict_Check(v)) return Err(not_instance(v ? v : Py_None, "dict", name));
  return v;
}

}  // namespace zor::py
