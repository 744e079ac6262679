// The module's contents: the exec step starts the async bridge and then adds
// every class, function, exception type and constant from one ordered table,
// each name also appended to `__all__`. Running the step again (a re-import
// into a fresh module object) adds the same process-wide objects again.
#include "registration.h"

#include <cstdio>
#include <cstdlib>

#include "async_bridge.h"
#include "blob_drain.h"
#include "channel_names.h"
#include "gil.h"
#include "keypair.h"
#include "object.h"
#include "py_call.h"

namespace zor::py {

namespace {

enum class RowKind : uint8_t { Class, Function, Exception, Constant, ExitHook };

struct Row {
  RowKind kind;
  const char* name = nullptr;          // Constant: the attribute name
  ClassId cls = ClassId::Count;        // Class
  PyMethodDef* (*function)() = nullptr;  // Function
  ExcId exc = ExcId::Count;            // Exception
  const char* value = nullptr;         // Constant
};

constexpr Row cls(ClassId id) { return {RowKind::Class, nullptr, id}; }
constexpr Row exc(ExcId id) { return {RowKind::Exception, nullptr, ClassId::Count, nullptr, id}; }
constexpr Row constant(const char* name, const char* value) {
  return {RowKind::Constant, name, ClassId::Count, nullptr, ExcId::Count, value};
}
constexpr Row function(PyMethodDef* (*def)()) { return {RowKind::Function, nullptr, ClassId::Count, def}; }
constexpr Row exit_hook() { return {RowKind::ExitHook}; }

PyMethodDef* keypair_fn() { return &generate_zor_keypair_def(); }
PyMethodDef* channel_hash_fn() { return &channel_hash_def(); }
PyMethodDef* stream_id_fn() { return &stream_id_from_label_def(); }

// The registration order. Each subsystem adds its rows in its place as it
// is built; the module's `__all__` follows this table.
constexpr Row kRows[] = {
    // Event bus
    cls(ClassId::Zor), cls(ClassId::IngestResult), cls(ClassId::StoredEvent), cls(ClassId::PollResponse),
    cls(ClassId::Stats), cls(ClassId::ZorKeypair), function(&keypair_fn),
    // Mesh node and streams
    cls(ClassId::ZorMesh), cls(ClassId::StreamInbox), cls(ClassId::StreamData), cls(ClassId::ZorStream),
    cls(ClassId::ZorStreamStats), cls(ClassId::AsyncZorMesh), cls(ClassId::AsyncZorStream),
    exc(ExcId::BackpressureError), exc(ExcId::NotConnectedError), exc(ExcId::SessionSupersededError),
    exc(ExcId::ChannelError), exc(ExcId::ChannelAuthError),
    // Consent and pins
    exc(ExcId::PinsError),
    // Identity
    function(&channel_hash_fn), function(&stream_id_fn), exc(ExcId::IdentityError), exc(ExcId::TokenError),
    constant("GATEWAY_DELEGATION_CHANNEL", "zor.mcp.capability-invoke"),
    // Organisations
    exc(ExcId::OrgError), exc(ExcId::OrgCredentialsError), exc(ExcId::OrgDiscoveryError),
    exc(ExcId::OrgAdmissionDeniedError), exc(ExcId::OrgUnclassifiedError),
    // Subnets
    exc(ExcId::SubnetProvisionError),
    // Publication and agent-to-agent serving
    exc(ExcId::PaymentRefused), exc(ExcId::JournalOwnedElsewhere),
    // Lanvik and Vopex
    exc(ExcId::LanvikError), exc(ExcId::ZorDbError), exc(ExcId::VopexError),
    // Mesh RPC
    exc(ExcId::RpcError), exc(ExcId::RpcNoRouteError), exc(ExcId::RpcTimeoutError), exc(ExcId::RpcServerError),
    exc(ExcId::RpcTransportError), exc(ExcId::RpcCodecError), exc(ExcId::RpcAppError), exc(ExcId::RpcCancelledError),
    exc(ExcId::RpcCapabilityDeniedError),
    // Blobs
    constant("VAULTMERE_BLOB_TREE_SUPPORTED", "vaultmere:blob-tree-supported"),
    constant("VAULTMERE_BLOB_CDC_SUPPORTED", "vaultmere:blob-cdc-supported"),
    constant("VAULTMERE_BLOB_ERASURE_SUPPORTED", "vaultmere:blob-erasure-supported"),
    constant("VAULTMERE_BLOB_BANDWIDTH_CLASS_SUPPORTED", "vaultmere:blob-bandwidth-class-supported"),
    exc(ExcId::BlobError),
    // Transport
    exc(ExcId::TransferError),
    exit_hook(),
    // Compute runtime
    exc(ExcId::DaemonError), exc(ExcId::MigrationError),
    // Daemon groups
    exc(ExcId::GroupError),
    // Querda
    exc(ExcId::QuerdaError),
    // Tavrik daemon SDK
    exc(ExcId::TavrikSdkError),
    // Aggregator clients
    exc(ExcId::RegistryClientError), exc(ExcId::UnknownTemplate), exc(ExcId::DuplicateGroupName),
    exc(ExcId::SpawnRejected), exc(ExcId::SpawnNotSupported), exc(ExcId::FoldQueryClientError),
    exc(ExcId::UnknownFoldKind),
    // Deck
    exc(ExcId::DeckSdkError),
};

// Sets the attribute and appends its name to `__all__` (created by the
// first addition).
PyResult<void> add(PyObject* module, const char* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  if (all == nullptr) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list || PyDict_SetItemString(dict, "__all__", list.get()) != 0) return Err(PyErr::fetch());
    all = list.get();
  }
  Ref n = Ref::steal(PyUnicode_FromString(name));
  if (!n || PyList_Append(all, n.get()) != 0) return Err(PyErr::fetch());
  if (PyModule_AddObjectRef(module, name, value) != 0) return Err(PyErr::fetch());
  return {};
}

// ---- exit hook

PyObject* drain_blob_adapters(PyObject*, PyObject*) {
  return entry([]() -> PyResult<Ref> {
    const BlobDrainCounts c = drain_blob_adapters_now();
    if (std::getenv("ZOR_PY_TRACE_ATEXIT") != nullptr) {
      std::fprintf(stderr, "zor.py: atexit blob-adapter drain — total=%zu drained=%zu missing=%zu\n", c.total,
                   c.drained, c.missing);
      std::fflush(stderr);
    }
    return Ref::borrow(Py_None);
  });
}

PyMethodDef g_drain_def = {"_drain_blob_adapters", drain_blob_adapters, METH_NOARGS, nullptr};

// How long exit waits for native threads that are running Python code.
constexpr std::chrono::seconds kNativeEntryDrain{5};

PyObject* close_entries(PyObject*, PyObject*) {
  close_native_entries(kNativeEntryDrain);
  Py_RETURN_NONE;
}

PyMethodDef g_close_entries_def = {"_close_native_entries", close_entries, METH_NOARGS, nullptr};

// The blob-adapter drain, and (private, run before it) the gate that keeps
// native threads out of the interpreter once it is exiting. Neither
// function becomes a module attribute.
PyResult<void> register_exit_hook(PyObject* module) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return Err(PyErr::fetch());
  Ref atexit = ZOR_TRY(import_module("atexit"));
  for (PyMethodDef* def : {&g_drain_def, &g_close_entries_def}) {
    Ref fn = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!fn) return Err(PyErr::fetch());
    ZOR_TRY(call_method(atexit.get(), "register", fn.get()));
  }
  return {};
}

PyResult<void> add_row(PyObject* module, const Row& row) {
  switch (row.kind) {
    case RowKind::Class: {
      PyTypeObject* type = type_object(row.cls);
      if (type == nullptr) return Err(PyErr::fetch());
      return add(module, _PyType_Name(type), reinterpret_cast<PyObject*>(type));
    }
    case RowKind::Function: {
      PyMethodDef* def = row.function();
      Ref module_name = Ref::steal(PyModule_GetNameObject(module));
      if (!module_name) return Err(PyErr::fetch());
      Ref fn = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
      if (!fn) return Err(PyErr::fetch());
      return add(module, def->ml_name, fn.get());
    }
    case RowKind::Exception: {
      PyObject* type = exception_type(row.exc);
      if (type == nullptr) return Err(PyErr::fetch());
      return add(module, exception_name(row.exc), type);
    }
    case RowKind::Constant: {
      Ref s = Ref::steal(PyUnicode_FromString(row.value));
      if (!s) return Err(PyErr::fetch());
      return add(module, row.name, s.get());
    }
    case RowKind::ExitHook:
      return register_exit_hook(module);
  }
  return {};
}

// The one name outside `__all__`: the panic exception, so that callers can
// name it.
PyResult<void> add_private(PyObject* module) {
  PyObject* panic = exception_type(ExcId::Panic);
  if (panic == nullptr) return Err(PyErr::fetch());
  if (PyModule_AddObjectRef(module, exception_name(ExcId::Panic), panic) != 0) return Err(PyErr::fetch());
  return {};
}

}  // namespace

PyResult<void> populate_module(PyObject* module) {
  ZOR_TRY(init_async_bridge());
  for (const Row& row : kRows) ZOR_TRY(add_row(module, row));
  return add_private(module);
}

int exec_module_step(PyObject* module, PyResult<void> (*extra)(PyObject*)) noexcept {
  PyObject* r = entry([module, extra]() -> PyResult<Ref> {
    ZOR_TRY(populate_module(module));
    if (extra != nullptr) ZOR_TRY(extra(module));
    return Ref::borrow(Py_None);
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

}  // namespace zor::py
