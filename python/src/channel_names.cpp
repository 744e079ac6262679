#include "channel_names.h"

#include <string>

#include "base/hash.h"
#include "binder.h"
#include "channel/name.h"
#include "object.h"
#include "values.h"

namespace zor::py {

namespace {

const Param kChannelParams[] = {{"channel", true}};
const Signature kChannelSig{"channel_hash()", kChannelParams};

// The 64-bit hash that keys a channel's configuration, access list and
// storage; only a valid channel name has one.
PyObject* channel_hash_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_fast(kChannelSig, args, nargs, kwnames, a));
    const std::string text = ZOR_TRY(req_str(a[0], "channel"));
    auto name = channel::ChannelName::make(text);
    if (!name)
      return Err(PyErr::of(ExcId::IdentityError, "identity: invalid channel name: " + name.error().display()));
    return to_py_u64(channel::channel_hash(name->str()));
  });
}

const Param kLabelParams[] = {{"label", true}};
const Signature kLabelSig{"stream_id_from_label()", kLabelParams};

// Labels live in their own id range: the low 48 bits of the label's hash
// with bit 49 set, so they never meet a channel's publication stream (bit
// 48) or a small numbered stream.
constexpr uint64_t kLabelLowBits = (uint64_t{1} << 48) - 1;
constexpr uint64_t kLabelMark = uint64_t{1} << 49;

PyObject* stream_id_from_label_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_fast(kLabelSig, args, nargs, kwnames, a));
    const std::string label = ZOR_TRY(req_str(a[0], "label"));
    return to_py_u64((xxh3_64(label) & kLabelLowBits) | kLabelMark);
  });
}

#define ZOR_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef g_channel_hash_def = {
    "channel_hash", ZOR_FASTCALL(channel_hash_fn),
    "channel_hash(channel)\n--\n\nHash a channel name to its canonical 64-bit substrate identifier.\n\nUsed for "
    "access-list, configuration and storage keys; the wire header's fast-path hint is the low 16 bits of this "
    "value."};

PyMethodDef g_stream_id_def = {
    "stream_id_from_label", ZOR_FASTCALL(stream_id_from_label_fn),
    "stream_id_from_label(label)\n--\n\nThe stream id a label names.\n\nA browser-side peer derives stream ids "
    "from labels the same way, so both ends that agree on a label open the same stream. Any string is a label; "
    "nothing is validated."};

#undef ZOR_FASTCALL

}  // namespace

PyMethodDef& channel_hash_def() { return g_channel_hash_def; }
PyMethodDef& stream_id_from_label_def() { return g_stream_id_def; }

}  // namespace zor::py
