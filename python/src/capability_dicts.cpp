#include "capability_dicts.h"

#include <string_view>

#include "binder.h"

namespace zor::py {

PyResult<PyObject*> dict_lookup(PyObject* dict, const char* key) {
  Ref k = Ref::steal(PyUnicode_FromString(key));
  if (!k) return Err(PyErr::fetch());
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  if (v == nullptr && PyErr_Occurred()) return Err(PyErr::fetch());
  return v;
}

namespace {

// As dict_lookup, None counting as missing.
PyResult<PyObject*> lookup(PyObject* dict, const char* key) {
  PyObject* v = ZOR_TRY(dict_lookup(dict, key));
  if (v == Py_None) return static_cast<PyObject*>(nullptr);
  return v;
}

}  // namespace

PyResult<std::optional<std::string>> dict_get_str(PyObject* dict, const char* key) {
  PyObject* v = ZOR_TRY(lookup(dict, key));
  return opt_str(v, key);
}

PyResult<std::optional<uint32_t>> dict_get_u32(PyObject* dict, const char* key) {
  PyObject* v = ZOR_TRY(lookup(dict, key));
  // Floats and texts have no integer index; the protocol refuses them.
  return opt_int<uint32_t>(v, key);
}

PyResult<std::optional<bool>> dict_get_bool(PyObject* dict, const char* key) {
  PyObject* v = ZOR_TRY(lookup(dict, key));
  if (v != nullptr && !PyBool_Check(v)) return Err(not_instance(v, "bool", key));
  return opt_bool(v, key);
}

PyResult<std::vector<std::string>> dict_get_str_list(PyObject* dict, const char* key) {
  PyObject* v = ZOR_TRY(lookup(dict, key));
  if (v == nullptr) return std::vector<std::string>();
  return str_sequence(v, key);
}

PyResult<capability::Modality> parse_modality(const std::string& text) {
  if (auto m = capability::modality_from_name_ci(text)) return *m;
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Err(PyErr::value("Invalid modality: " + lower +
                          ". Use one of: text, image, audio, video, code, embedding, tool-use"));
}

PyResult<capability::CapabilityFilter> capability_filter_from_py(PyObject* dict) {
  capability::CapabilityFilter f;
  for (std::string& t : ZOR_TRY(dict_get_str_list(dict, "require_tags"))) f.require_tags.push_back(std::move(t));
  for (std::string& m : ZOR_TRY(dict_get_str_list(dict, "require_models"))) f.require_models.push_back(std::move(m));
  for (std::string& t : ZOR_TRY(dict_get_str_list(dict, "require_tools"))) f.require_tools.push_back(std::move(t));
  if (auto v = ZOR_TRY(dict_get_u32(dict, "min_memory_gb"))) f.min_memory_gb = *v;
  if (ZOR_TRY(dict_get_bool(dict, "require_gpu")).value_or(false)) f.require_gpu = true;
  if (auto vendor = ZOR_TRY(dict_get_str(dict, "gpu_vendor"))) {
    f.gpu_vendor = capability::gpu_vendor_from_name_ci(*vendor);
    f.require_gpu = true;
  }
  if (auto v = ZOR_TRY(dict_get_u32(dict, "min_vram_gb"))) {
    f.min_vram_gb = *v;
    f.require_gpu = true;
  }
  if (auto v = ZOR_TRY(dict_get_u32(dict, "min_context_length"))) f.min_context_length = *v;
  for (const std::string& name : ZOR_TRY(dict_get_str_list(dict, "require_modalities")))
    f.require_modalities.push_back(ZOR_TRY(parse_modality(name)));
  return f;
}

}  // namespace zor::py
