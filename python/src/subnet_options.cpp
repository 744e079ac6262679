#include "subnet_options.h"

#include <utility>

#include "binder.h"
#include "capability_dicts.h"
#include "identity/subnet_decl.h"
#include "py_ref.h"
#include "values.h"

namespace zor::py {

namespace {

using identity::SubnetErrorKind;

PyErr key_error(std::string message) { return PyErr::builtin(PyExc_KeyError, std::move(message)); }

// A required key: missing is KeyError `missing`; the value is borrowed.
PyResult<PyObject*> required(PyObject* dict, const char* key, const char* missing) {
  PyObject* v = ZOR_TRY(dict_lookup(dict, key));
  if (v == nullptr) return Err(key_error(missing));
  return v;
}

// The `kind` of a "subnet:<kind>..." message, as a new str, or nothing.
PyResult<Ref> kind_of(PyObject* message) {
  Ref marker = Ref::steal(PyUnicode_FromString("subnet:"));
  if (!marker) return Err(PyErr::fetch());
  const Py_ssize_t len = PyUnicode_GET_LENGTH(message);
  const Py_ssize_t at = PyUnicode_Find(message, marker.get(), 0, len, 1);
  if (at == -2) return Err(PyErr::fetch());
  if (at < 0) return Ref();
  const Py_ssize_t start = at + PyUnicode_GET_LENGTH(marker.get());
  Py_ssize_t end = start;
  while (end < len) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(message, end);
    if (c == ':' || Py_UNICODE_ISSPACE(c)) break;
    ++end;
  }
  if (end == start) return Ref();
  return owned(PyUnicode_Substring(message, start, end));
}

PyResult<std::string> entry_str(PyObject* v, const char* name) { return req_str(v, name); }

PyResult<std::vector<std::string>> root_hexes(PyObject* v) {
  if (PyUnicode_Check(v)) return Err(PyErr::type("Can't extract `str` to `Vec`"));
  return str_sequence(v, "root_hexes");
}

PyResult<std::vector<uint32_t>> levels_of(PyObject* v) {
  auto levels = ZOR_TRY(opt_u32_sequence(v, "levels"));
  if (!levels) return Err(not_instance(v, "Sequence", "levels"));
  return std::move(*levels);
}

PyResult<identity::SubnetAuthorityConfig> read_authority(PyObject* entry) {
  if (!PyDict_Check(entry)) return Err(not_instance(entry, "dict", "subnet_authorities"));
  identity::SubnetAuthorityDto dto;
  dto.authority_hex =
      ZOR_TRY(entry_str(ZOR_TRY(required(entry, "authority_hex", "missing 'authority_hex'")), "authority_hex"));
  dto.root_hexes = ZOR_TRY(root_hexes(ZOR_TRY(required(entry, "root_hexes", "missing 'root_hexes'"))));
  PyObject* lifetime =
      ZOR_TRY(required(entry, "maximum_grant_lifetime_secs", "missing 'maximum_grant_lifetime_secs'"));
  dto.maximum_grant_lifetime_secs = ZOR_TRY(req_int<uint64_t>(lifetime, "maximum_grant_lifetime_secs"));
  auto parsed = identity::parse_subnet_authority(dto);
  if (!parsed) return Err(subnet_kind_error(parsed.error()));
  return std::move(*parsed);
}

PyResult<mesh::SubnetExportConfig> read_export(PyObject* entry) {
  if (!PyDict_Check(entry)) return Err(not_instance(entry, "dict", "subnet_exports"));
  identity::SubnetExportDto dto;
  dto.name = ZOR_TRY(entry_str(ZOR_TRY(required(entry, "name", "export missing 'name'")), "name"));
  dto.access = ZOR_TRY(entry_str(ZOR_TRY(required(entry, "access", "export missing 'access'")), "access"));
  PyObject* binding = ZOR_TRY(required(entry, "binding", "export missing 'binding'"));
  if (!PyDict_Check(binding)) return Err(not_instance(binding, "dict", "binding"));
  PyObject* subnet = ZOR_TRY(required(binding, "subnet", "binding missing 'subnet'"));
  PyObject* epoch = ZOR_TRY(required(binding, "topology_epoch", "binding missing 'topology_epoch'"));
  dto.topology_epoch = ZOR_TRY(req_int<uint32_t>(epoch, "topology_epoch"));
  if (!PyDict_Check(subnet)) return Err(not_instance(subnet, "dict", "subnet"));
  dto.authority_hex = ZOR_TRY(
      entry_str(ZOR_TRY(required(subnet, "authority_hex", "subnet ref missing 'authority_hex'")), "authority_hex"));
  PyObject* path = ZOR_TRY(required(subnet, "path", "subnet ref missing 'path'"));
  if (!PyDict_Check(path)) return Err(not_instance(path, "dict", "path"));
  const auto levels = ZOR_TRY(levels_of(ZOR_TRY(required(path, "levels", "subnet path missing 'levels'"))));
  dto.path = ZOR_TRY(path_levels_to_bytes(levels));
  auto x = identity::SubnetNamedExport::from_dto(dto);
  if (!x) return Err(subnet_kind_error(x.error()));
  mesh::SubnetExportConfig out;
  out.name = std::move(x->name);
  out.binding.authority = x->authority;
  out.binding.path = x->subnet;
  out.binding.topology_epoch = x->topology_epoch;
  out.access = static_cast<uint8_t>(x->access);
  return out;
}

// Each entry of a list in order, read by index on every step: Python code
// that a conversion runs cannot make an index go stale.
template <class T, class Read>
PyResult<std::vector<T>> read_entries(PyObject* list, Read read) {
  std::vector<T> out;
  if (list == nullptr) return out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(list, i));
    out.push_back(ZOR_TRY(read(entry.get())));
  }
  return out;
}

}  // namespace

PyErr subnet_provision_error(std::string_view message) {
  PyObject* type = exception_type(ExcId::SubnetProvisionError);
  if (type == nullptr) return PyErr::fetch();
  Ref text = Ref::steal(new_str(message));
  if (!text) return PyErr::fetch();
  Ref exc = Ref::steal(PyObject_CallOneArg(type, text.get()));
  if (!exc) return PyErr::fetch();
  auto kind = kind_of(text.get());
  if (!kind) return std::move(kind.error());
  // A failure to set the attribute leaves the exception without it.
  if (*kind && PyObject_SetAttrString(exc.get(), "kind", kind->get()) != 0) PyErr_Clear();
  return PyErr::from_exception(exc.get());
}

PyErr subnet_kind_error(SubnetErrorKind kind) { return subnet_provision_error(identity::display(kind)); }

PyResult<std::vector<uint8_t>> path_levels_to_bytes(const std::vector<uint32_t>& levels) {
  std::vector<uint8_t> out;
  for (uint32_t level : levels) {
    if (level > 255) return Err(subnet_kind_error(SubnetErrorKind::InvalidPathLevel));
    out.push_back(static_cast<uint8_t>(level));
  }
  return out;
}

PyResult<std::optional<std::vector<uint32_t>>> opt_u32_sequence(PyObject* v, const char* name) {
  if (absent(v)) return std::optional<std::vector<uint32_t>>();
  if (PyUnicode_Check(v) || !PySequence_Check(v)) return Err(not_instance(v, "Sequence", name));
  Ref fast = Ref::steal(PySequence_Fast(v, "not a sequence"));
  if (!fast) return Err(PyErr::fetch());
  // The entries already exist in the sequence: the vector grows with them.
  std::vector<uint32_t> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (item == Py_None) return Err(not_instance(item, "int", name));
    out.push_back(ZOR_TRY(req_int<uint32_t>(item, name)));
  }
  return std::optional<std::vector<uint32_t>>(std::move(out));
}

PyResult<SubnetMeshOptions> parse_subnet_mesh_options(PyObject* authorities,
                                                      const std::optional<std::vector<uint32_t>>& attachment,
                                                      const std::optional<std::string>& control_channel,
                                                      PyObject* exports) {
  SubnetMeshOptions out;
  out.authorities = ZOR_TRY(read_entries<identity::SubnetAuthorityConfig>(authorities, read_authority));
  if (auto checked = identity::check_subnet_authorities(out.authorities); !checked)
    return Err(subnet_kind_error(checked.error()));
  if (attachment) {
    const auto bytes = ZOR_TRY(path_levels_to_bytes(*attachment));
    auto id = identity::subnet_id_from_path(bytes);
    if (!id) return Err(subnet_kind_error(id.error()));
    out.attachment = *id;
  }
  if (control_channel) {
    auto name = channel::ChannelName::make(*control_channel);
    if (!name) return Err(PyErr::value("invalid subnet_control_channel: " + name.error().display()));
    out.control_channel = std::move(*name);
  }
  // Names are judged only once every entry has been read and checked.
  for (mesh::SubnetExportConfig& e : ZOR_TRY(read_entries<mesh::SubnetExportConfig>(exports, read_export))) {
    if (e.name.empty()) return Err(subnet_kind_error(SubnetErrorKind::EmptyExportName));
    std::string name = e.name;
    if (!out.exports.emplace(std::move(name), std::move(e)).second)
      return Err(subnet_kind_error(SubnetErrorKind::DuplicateExportName));
  }
  return out;
}

}  // namespace zor::py
