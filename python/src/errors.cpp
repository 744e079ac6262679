#include "errors.h"

#include <array>

namespace zor::py {

namespace {

// Base of a table row: Python's Exception, BaseException, or another row.
struct ExcBase {
  enum class Kind : uint8_t { Exception, BaseException, Own };
  Kind kind = Kind::Exception;
  ExcId own = ExcId::Count;
};

constexpr ExcBase kException{ExcBase::Kind::Exception, ExcId::Count};
constexpr ExcBase own(ExcId id) { return {ExcBase::Kind::Own, id}; }

struct ExcRow {
  ExcId id;
  const char* name;      // short name
  const char* qualname;  // "_zor." + name
  ExcBase base;
  const char* doc;
};

#define ZOR_EXC(name) ExcId::name, #name, "_zor." #name

// Rows in ExcId order (checked below).
constexpr ExcRow kExceptions[] = {
    {ZOR_EXC(BackpressureError), kException,
     "Raised when a stream's per-stream in-flight window is full. The caller's events were NOT sent — decide "
     "whether to drop, retry, or buffer at the app layer. See send_with_retry / send_blocking for two built-in "
     "policies."},
    {ZOR_EXC(NotConnectedError), kException,
     "Raised when a stream's peer session is gone (never connected, disconnected, or the stream was closed)."},
    {ZOR_EXC(SessionSupersededError), kException,
     "Raised when the stream handle's session has been replaced by a successor incarnation of the same peer. The "
     "peer is connected and the stream id may even be open — on a different session, with its own credit, "
     "sequence space and reliability config. Never retryable with the same handle; re-open the stream against the "
     "current session."},
    {ZOR_EXC(ChannelError), kException,
     "Raised when a channel operation fails for a reason other than auth: invalid name / visibility, unknown "
     "channel, rate limit, transport failure. Authorization-specific rejections raise the subclass "
     "`ChannelAuthError`."},
    {ZOR_EXC(ChannelAuthError), own(ExcId::ChannelError),
     "Raised when a Subscribe / Unsubscribe is rejected because the publisher's ACL denied the subscriber. "
     "Subclass of `ChannelError`."},
    {ZOR_EXC(PinsError), kException,
     "Raised when the pin store fails: an I/O error reading/writing the store file, or a store file that exists "
     "but does not parse (corrupt stores error rather than silently dropping consent decisions)."},
    {ZOR_EXC(IdentityError), kException,
     "Raised for malformed inputs at the identity layer (wrong seed length, invalid entity id, unknown scope, "
     "etc.). Token-validity failures raise `TokenError` instead."},
    {ZOR_EXC(TokenError), kException,
     "Raised when a token fails validation. The message has the form `token: <kind>`."},
    {ZOR_EXC(OrgError), kException, "Base class of the organisation failures."},
    {ZOR_EXC(OrgCredentialsError), own(ExcId::OrgError),
     "Raised when organisation credentials are missing, malformed or refused."},
    {ZOR_EXC(OrgDiscoveryError), own(ExcId::OrgError),
     "Raised when no provider of an organisation service could be found."},
    {ZOR_EXC(OrgAdmissionDeniedError), own(ExcId::OrgError),
     "Raised when an organisation refuses to admit the caller."},
    {ZOR_EXC(OrgUnclassifiedError), own(ExcId::OrgError),
     "Raised for an organisation failure that fits none of the other classes."},
    {ZOR_EXC(SubnetProvisionError), kException,
     "A subnet provisioning/configuration failure — the stable `subnet:<kind>` envelope. Always LOCAL and "
     "startup-shaped: configuration, decode, or install refused before (or without) any node-state mutation."},
    {ZOR_EXC(PaymentRefused), kException, "Raised when a paid call is refused for payment reasons."},
    {ZOR_EXC(JournalOwnedElsewhere), kException,
     "Raised when a task journal is owned by another process or node."},
    {ZOR_EXC(LanvikError), kException, "Raised on Lanvik store operations (tasks, memories, workflows)."},
    {ZOR_EXC(ZorDbError), kException, "Raised on database operations."},
    {ZOR_EXC(VopexError), kException, "Raised on Vopex event-log operations."},
    {ZOR_EXC(RpcError), kException, "Base class of the mesh RPC failures; messages begin with \"zrpc:\"."},
    {ZOR_EXC(RpcNoRouteError), own(ExcId::RpcError), "Raised when no route to the RPC target exists."},
    {ZOR_EXC(RpcTimeoutError), own(ExcId::RpcError), "Raised when an RPC call times out."},
    {ZOR_EXC(RpcServerError), own(ExcId::RpcError), "Raised when the RPC server reports a failure."},
    {ZOR_EXC(RpcTransportError), own(ExcId::RpcError), "Raised when the transport under an RPC call fails."},
    {ZOR_EXC(RpcCodecError), own(ExcId::RpcError), "Raised when an RPC request or reply cannot be encoded or decoded."},
    {ZOR_EXC(RpcAppError), own(ExcId::RpcError), "Raised when the remote handler returns an application error."},
    {ZOR_EXC(RpcCancelledError), own(ExcId::RpcError), "Raised when an RPC call is cancelled."},
    {ZOR_EXC(RpcCapabilityDeniedError), own(ExcId::RpcError),
     "Raised when the caller lacks the capability an RPC method requires."},
    {ZOR_EXC(BlobError), kException,
     "Raised on vaultmere blob operations: hash mismatch, missing content, unsupported URI scheme, adapter / "
     "network failures, and BlobRef decode errors. Catch with `except BlobError:`."},
    {ZOR_EXC(TransferError), kException,
     "Raised on transfer operations: content not found, holder discovery failure, hash mismatch, "
     "engine-not-installed, manifest decode, unsafe path, or transport failures. Catch with `except "
     "TransferError:`."},
    {ZOR_EXC(DaemonError), kException, "Raised on daemon runtime operations; messages begin with \"daemon:\"."},
    {ZOR_EXC(MigrationError), own(ExcId::DaemonError), "Raised when a daemon migration fails."},
    {ZOR_EXC(GroupError), own(ExcId::DaemonError),
     "Raised on daemon group operations; messages have the form \"daemon: group: <kind>[: <detail>]\"."},
    {ZOR_EXC(QuerdaError), kException, "Raised on Querda query operations."},
    {ZOR_EXC(TavrikSdkError), kException, "Raised by the Tavrik daemon SDK."},
    {ZOR_EXC(RegistryClientError), kException, "Raised by the aggregator registry client."},
    {ZOR_EXC(UnknownTemplate), own(ExcId::RegistryClientError), "Raised when a daemon template is unknown."},
    {ZOR_EXC(DuplicateGroupName), own(ExcId::RegistryClientError), "Raised when a group name is already taken."},
    {ZOR_EXC(SpawnRejected), own(ExcId::RegistryClientError), "Raised when a spawn request is rejected."},
    {ZOR_EXC(SpawnNotSupported), own(ExcId::RegistryClientError),
     "Raised when the registry does not support spawning."},
    {ZOR_EXC(FoldQueryClientError), kException, "Raised by the fold query client."},
    {ZOR_EXC(UnknownFoldKind), own(ExcId::FoldQueryClientError), "Raised when a fold kind is unknown."},
    {ZOR_EXC(DeckSdkError), kException, "Raised by the deck client and its administration commands."},
    {ZOR_EXC(Panic), {ExcBase::Kind::BaseException, ExcId::Count},
     "Raised when native code of the module fails unexpectedly. Derives from BaseException, so `except "
     "Exception` does not catch it."},
};

#undef ZOR_EXC

constexpr bool rows_in_order() {
  if (std::size(kExceptions) != static_cast<size_t>(ExcId::Count)) return false;
  for (size_t i = 0; i < std::size(kExceptions); ++i)
    if (static_cast<size_t>(kExceptions[i].id) != i) return false;
  return true;
}
static_assert(rows_in_order(), "exception rows must follow ExcId");
static_assert(kModuleExceptionCount == 43);

// The panic type's Python name differs from its row tag.
constexpr const char* kPanicName = "PanicException";
constexpr const char* kPanicQualname = "_zor.PanicException";

// Process-wide cells; written with the interpreter lock held, never cleared.
std::array<PyObject*, static_cast<size_t>(ExcId::Count)> g_types{};

void set_creation_failure() noexcept {
  // The panic type itself could not be made: nothing better than SystemError.
  PyObject* panic = g_types[static_cast<size_t>(ExcId::Panic)];
  PyErr_SetString(panic ? panic : PyExc_SystemError, "Failed to initialize new exception type.");
}

}  // namespace

const char* exception_name(ExcId id) noexcept {
  if (id == ExcId::Panic) return kPanicName;
  return kExceptions[static_cast<size_t>(id)].name;
}

PyObject* exception_type(ExcId id) noexcept {
  const size_t i = static_cast<size_t>(id);
  if (PyObject* t = g_types[i]) return t;
  const ExcRow& row = kExceptions[i];
  PyObject* base = nullptr;
  switch (row.base.kind) {
    case ExcBase::Kind::Exception:
      base = PyExc_Exception;
      break;
    case ExcBase::Kind::BaseException:
      base = PyExc_BaseException;
      break;
    case ExcBase::Kind::Own:
      base = exception_type(row.base.own);
      if (base == nullptr) return nullptr;
      break;
  }
  const char* qualname = id == ExcId::Panic ? kPanicQualname : row.qualname;
  PyObject* created = PyErr_NewExceptionWithDoc(qualname, row.doc, base, nullptr);
  if (created == nullptr) {
    PyErr_Clear();
    if (id != ExcId::Panic) exception_type(ExcId::Panic);
    PyErr_Clear();
    set_creation_failure();
    return nullptr;
  }
  // Creating a type can run Python code, during which another thread may
  // have stored one: the first stored type wins.
  if (g_types[i] != nullptr) {
    Py_DECREF(created);
    return g_types[i];
  }
  g_types[i] = created;
  return created;
}

PyObject* new_str(std::string_view text) noexcept {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

std::string type_name_of(PyObject* o) {
  std::string_view full = Py_TYPE(o)->tp_name;
  auto dot = full.rfind('.');
  return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
}

namespace {

std::string str_of(PyObject* o) {
  Ref s = Ref::steal(PyObject_Str(o));
  if (!s) {
    PyErr_Clear();
    return "<unprintable>";
  }
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(utf8, static_cast<size_t>(n));
}

}  // namespace

std::string describe_exception(PyObject* exc) { return type_name_of(exc) + ": " + str_of(exc); }

PyErr PyErr::fetch() noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return PyErr::builtin(PyExc_SystemError, "error return without exception set");
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyErr e;
  e.captured_ = SharedRef::steal(value);
  return e;
}

PyErr PyErr::from_exception(PyObject* exc) noexcept {
  PyErr e;
  e.captured_ = SharedRef::borrow(exc);
  return e;
}

Ref PyErr::into_exception() && noexcept {
  Ref exc;
  if (captured_) {
    exc = captured_.to_ref();
  } else {
    PyObject* type = builtin_;
    if (type == nullptr) type = exception_type(*module_type_);
    if (type == nullptr) return PyErr::fetch().into_exception();
    Ref msg = Ref::steal(new_str(message_));
    if (msg) exc = Ref::steal(PyObject_CallOneArg(type, msg.get()));
    if (!exc) return PyErr::fetch().into_exception();
  }
  for (const std::string& note : notes_) {
    Ref text = Ref::steal(new_str(note));
    Ref r = text ? Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "O", text.get())) : Ref();
    if (!r) PyErr_Clear();
  }
  return exc;
}

void PyErr::restore() && noexcept {
  Ref exc = std::move(*this).into_exception();
  if (!exc) return;  // the interpreter's own error is set
  PyObject* tb = PyException_GetTraceback(exc.get());  // new reference or null
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  Py_INCREF(type);
  PyErr_Restore(type, exc.release(), tb);
}

std::string PyErr::message() const {
  if (captured_) return str_of(captured_.get());
  return message_;
}

}  // namespace zor::py
