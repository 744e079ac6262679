// Capability dictionaries from Python: the readers every capability form
// reads its keys with (the filter's here; capability sets, requirements and
// scopes add theirs beside them), and the filter dictionary itself.
//
// Reading rules, shared by every reader: one lookup per key; a missing key
// and the value None both mean "not given"; unknown keys are ignored; a
// value of the wrong type fails the whole conversion with a Python
// exception. Interpreter lock held throughout; the results own their data.
#pragma once

#include "errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capability/capability_set.h"
#include "capability/filter.h"

namespace zor::py {

// The value under `key` (borrowed, None included), nullptr when missing. A
// lookup that raises (a key comparison) passes its error on unchanged.
PyResult<PyObject*> dict_lookup(PyObject* dict, const char* key);

// str (a subclass counts); anything else is the binder's TypeError.
PyResult<std::optional<std::string>> dict_get_str(PyObject* dict, const char* key);
// The integer index protocol (int, bool, __index__); float and str refused
// with TypeError, negatives and values past the width with OverflowError.
PyResult<std::optional<uint32_t>> dict_get_u32(PyObject* dict, const char* key);
// A Python bool only: 1 is refused.
PyResult<std::optional<bool>> dict_get_bool(PyObject* dict, const char* key);
// Any sequence of str but a str itself; not given is the empty list.
PyResult<std::vector<std::string>> dict_get_str_list(PyObject* dict, const char* key);

// ASCII case ignored; "tool-use", "tool_use" and "tooluse" are ToolUse.
// Anything else: ValueError "Invalid modality: {lower-cased}. Use one of:
// text, image, audio, video, code, embedding, tool-use".
PyResult<capability::Modality> parse_modality(const std::string& text);

// The filter dictionary: require_tags, require_models, require_tools,
// min_memory_gb, require_gpu, gpu_vendor, min_vram_gb, min_context_length,
// require_modalities, read in that order. A given gpu_vendor or
// min_vram_gb (0 included) also requires a GPU; require_gpu False cannot
// take that back. `dict` is a dict (the caller checked).
PyResult<capability::CapabilityFilter> capability_filter_from_py(PyObject* dict);

}  // namespace zor::py
