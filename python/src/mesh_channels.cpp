// Channels from the blocking mesh class: registration into the object's
// channel registry, publish, and subscription requests to a publisher.
//
// publish, subscribe_channel and unsubscribe_channel keep the interpreter
// lock while the node works, as hosts know them to; register_channel never
// waits and works after shutdown (the registry outlives the node slot).
#include "mesh_channels.h"

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "base/debug_text.h"
#include "base/unicode_space.h"
#include "binder.h"
#include "bus/adapter.h"
#include "capability_dicts.h"
#include "identity/token.h"
#include "mesh/membership/channel_configs.h"
#include "mesh/membership/request.h"
#include "mesh/node.h"
#include "mesh_record.h"
#include "object.h"
#include "values.h"

namespace zor::py {

namespace {

PyErr channel_error(std::string detail) { return PyErr::of(ExcId::ChannelError, "channel: " + std::move(detail)); }

PyResult<channel::ChannelName> channel_name(const std::string& text) {
  auto name = channel::ChannelName::make(text);
  if (!name) return Err(channel_error("invalid name: " + name.error().display()));
  return std::move(*name);
}

// One word of a fixed vocabulary, matched exactly; nothing when not given.
template <class T, size_t N>
PyResult<std::optional<T>> word(const std::optional<std::string>& text,
                                const std::array<std::pair<std::string_view, T>, N>& words,
                                const char* what, const char* expected) {
  if (!text) return std::optional<T>();
  for (const auto& [w, value] : words)
    if (*text == w) return std::optional<T>(value);
  return Err(channel_error(std::string("invalid ") + what + " " + debug_str(*text) + expected));
}

constexpr std::array<std::pair<std::string_view, mesh::PublishReliability>, 2> kReliability = {{
    {"fire_and_forget", mesh::PublishReliability::FireAndForget},
    {"reliable", mesh::PublishReliability::Reliable},
}};
constexpr std::array<std::pair<std::string_view, mesh::OnFailure>, 3> kOnFailure = {{
    {"best_effort", mesh::OnFailure::BestEffort},
    {"fail_fast", mesh::OnFailure::FailFast},
    {"collect", mesh::OnFailure::Collect},
}};
constexpr std::array<std::pair<std::string_view, channel::ChannelVisibility>, 4> kVisibility = {{
    {"subnet-local", channel::ChannelVisibility::SubnetLocal},
    {"parent-visible", channel::ChannelVisibility::ParentVisible},
    {"exported", channel::ChannelVisibility::Exported},
    {"global", channel::ChannelVisibility::Global},
}};

// ---- register_channel

const Param kRegisterParams[] = {
    {"name", true},
    {"visibility", false, true},
    {"reliable", false, true},
    {"require_token", false, true},
    {"token_roots", false, true},
    {"priority", false, true},
    {"max_rate_pps", false, true},
    {"publish_caps", false, true},
    {"subscribe_caps", false, true},
};
const Signature kRegisterSig{"ZorMesh.register_channel()", kRegisterParams};

struct RegisterArgs {
  std::string name;
  std::optional<std::string> visibility;
  std::optional<bool> reliable, require_token;
  std::optional<std::vector<std::vector<uint8_t>>> token_roots;
  std::optional<uint8_t> priority;
  std::optional<uint32_t> max_rate_pps;
  PyObject* publish_caps = nullptr;  // dicts, borrowed for the call
  PyObject* subscribe_caps = nullptr;
};

PyResult<PyObject*> opt_dict(PyObject* v, const char* name) {
  if (absent(v)) return static_cast<PyObject*>(nullptr);
  return dict_arg(v, name);
}

// Any sequence but a str, each entry a byte string.
PyResult<std::optional<std::vector<std::vector<uint8_t>>>> opt_byte_strings(PyObject* v, const char* name) {
  using Out = std::optional<std::vector<std::vector<uint8_t>>>;
  if (absent(v)) return Out();
  if (PyUnicode_Check(v) || !PySequence_Check(v)) return Err(not_instance(v, "Sequence", name));
  Ref fast = Ref::steal(PySequence_Fast(v, "not a sequence"));
  if (!fast) return Err(PyErr::fetch());
  std::vector<std::vector<uint8_t>> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i));
    out.push_back(ZOR_TRY(byte_string(item.get(), name)));
  }
  return Out(std::move(out));
}

PyResult<RegisterArgs> register_args(const Bound<9>& a) {
  RegisterArgs r;
  r.name = ZOR_TRY(req_str(a[0], "name"));
  r.visibility = ZOR_TRY(opt_str(a[1], "visibility"));
  r.reliable = ZOR_TRY(opt_bool(a[2], "reliable"));
  r.require_token = ZOR_TRY(opt_bool(a[3], "require_token"));
  r.token_roots = ZOR_TRY(opt_byte_strings(a[4], "token_roots"));
  r.priority = ZOR_TRY(opt_int<uint8_t>(a[5], "priority"));
  r.max_rate_pps = ZOR_TRY(opt_int<uint32_t>(a[6], "max_rate_pps"));
  r.publish_caps = ZOR_TRY(opt_dict(a[7], "publish_caps"));
  r.subscribe_caps = ZOR_TRY(opt_dict(a[8], "subscribe_caps"));
  return r;
}

PyResult<std::pair<channel::ChannelName, mesh::ChannelConfig>> channel_config(const RegisterArgs& r) {
  channel::ChannelName name = ZOR_TRY(channel_name(r.name));
  mesh::ChannelConfig config;
  if (auto v = ZOR_TRY(word(r.visibility, kVisibility, "visibility",
                            " (expected subnet-local | parent-visible | exported | global)")))
    config.visibility = *v;
  if (r.reliable) config.reliable = *r.reliable;
  if (r.require_token) config.require_token = *r.require_token;
  if (r.token_roots) {
    for (const auto& root : *r.token_roots)
      if (root.size() != 32)
        return Err(channel_error("token_roots entry must be 32 bytes, got " + std::to_string(root.size())));
    for (const auto& root : *r.token_roots) {
      identity::EntityId id{};
      std::copy(root.begin(), root.end(), id.bytes.begin());
      config.token_roots.push_back(id);
    }
    // Roots given (even none) means tokens are enforced.
    config.require_token = true;
  }
  if (r.priority) config.priority = *r.priority;
  if (r.max_rate_pps) config.max_rate_pps = *r.max_rate_pps;
  if (r.publish_caps) config.publish_caps = ZOR_TRY(capability_filter_from_py(r.publish_caps));
  if (r.subscribe_caps) config.subscribe_caps = ZOR_TRY(capability_filter_from_py(r.subscribe_caps));
  return std::pair{std::move(name), std::move(config)};
}

// ---- publish

const Param kPublishParams[] = {
    {"channel", true},
    {"payload", true},
    {"reliability", false, true},
    {"on_failure", false, true},
    {"max_inflight", false, true},
};

rt::Task<Result<mesh::PublishReport, bus::AdapterError>> run_publish(std::shared_ptr<mesh::MeshNode> node,
                                                                     mesh::PublishConfig config, Bytes payload) {
  co_return co_await node->publish(std::move(config), std::move(payload));
}

// ---- subscriptions

const Param kSubscribeParams[] = {{"publisher_node_id", true}, {"channel", true}, {"token"}};
const Param kUnsubscribeParams[] = {{"publisher_node_id", true}, {"channel", true}};

rt::Task<Result<void, bus::AdapterError>> run_membership(std::shared_ptr<mesh::MeshNode> node, uint64_t publisher,
                                                         channel::ChannelName name, bool subscribe,
                                                         std::optional<identity::PermissionToken> token) {
  if (token)
    co_return co_await node->subscribe_channel_with_token(publisher, std::move(name), std::move(*token));
  co_return co_await node->membership_request(publisher, std::move(name), subscribe, std::nullopt, std::nullopt);
}

PyObject* membership_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            bool subscribe) {
  return entry([&]() -> PyResult<Ref> {
    Bound<3> a;
    ZOR_TRY(bind_membership(subscribe ? "ZorMesh.subscribe_channel()" : "ZorMesh.unsubscribe_channel()", args, nargs,
                            kwnames, subscribe, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    MembershipArgs converted = ZOR_TRY(membership_args(a));
    MeshRecord& m = record<MeshRecord>(self);
    auto node = ZOR_TRY(live_node(m));
    MembershipRequest req = ZOR_TRY(membership_request(std::move(converted)));
    std::optional<identity::PermissionToken> token;
    if (req.token) {
      // 169 bytes always have the token's form; the publisher judges it.
      auto parsed = identity::PermissionToken::from_bytes(*req.token);
      if (!parsed) return Err(PyErr::of(ExcId::TokenError, "token: invalid_format"));
      token = std::move(*parsed);
    }
    auto done = ZOR_TRY(m.runtime->block_on(
        run_membership(std::move(node), req.publisher, std::move(req.channel), subscribe, std::move(token)),
        Gil::Hold));
    if (!done) return Err(channel_error_to_pyerr(done.error()));
    return none();
  });
}

}  // namespace

// ---- shared with the awaitable class

PyErr channel_error_to_pyerr(const bus::AdapterError& e) {
  if (e.kind == bus::AdapterError::Kind::Connection && e.message.starts_with(mesh::kMembershipRejectedPrefix)) {
    const std::string_view rest =
        trim_unicode_space(std::string_view(e.message).substr(mesh::kMembershipRejectedPrefix.size()));
    struct Reason {
      std::string_view text;
      ExcId type;
      const char* message;
    };
    static constexpr Reason kReasons[] = {
        {"Some(Unauthorized)", ExcId::ChannelAuthError, "channel: unauthorized"},
        {"Some(IdentityNotEstablished)", ExcId::ChannelAuthError,
         "channel: identity not established for this session"},
        {"Some(UnknownChannel)", ExcId::ChannelError, "channel: unknown channel"},
        {"Some(RateLimited)", ExcId::ChannelError, "channel: rate limited"},
        {"Some(TooManyChannels)", ExcId::ChannelError, "channel: too many channels"},
    };
    for (const Reason& r : kReasons)
      if (rest == r.text) return PyErr::of(r.type, r.message);
    return channel_error("rejected (" + std::string(rest) + ")");
  }
  return channel_error(e.display());
}

PyResult<Ref> publish_report_to_py(const mesh::PublishReport& report) {
  Ref dict = ZOR_TRY(owned(PyDict_New()));
  Ref attempted = ZOR_TRY(to_py_u64(report.attempted));
  Ref delivered = ZOR_TRY(to_py_u64(report.delivered));
  Ref errors = ZOR_TRY(owned(PyList_New(0)));
  for (const auto& [node_id, error] : report.errors) {
    Ref item = ZOR_TRY(owned(PyDict_New()));
    Ref id = ZOR_TRY(to_py_u64(node_id));
    Ref message = ZOR_TRY(to_py_str(error.display()));
    if (PyDict_SetItemString(item.get(), "node_id", id.get()) != 0 ||
        PyDict_SetItemString(item.get(), "message", message.get()) != 0 || PyList_Append(errors.get(), item.get()) != 0)
      return Err(PyErr::fetch());
  }
  if (PyDict_SetItemString(dict.get(), "attempted", attempted.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "delivered", delivered.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "errors", errors.get()) != 0)
    return Err(PyErr::fetch());
  return dict;
}

PyResult<void> bind_publish(const char* full_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            Bound<5>& out) {
  return bind_fast(Signature{full_name, kPublishParams}, args, nargs, kwnames, out);
}

PyResult<PublishArgs> publish_args(const Bound<5>& a) {
  PublishArgs p;
  p.channel = ZOR_TRY(req_str(a[0], "channel"));
  if (a[1] == nullptr || !PyBytes_Check(a[1])) return Err(not_instance(a[1] ? a[1] : Py_None, "bytes", "payload"));
  p.payload = a[1];
  p.reliability = ZOR_TRY(opt_str(a[2], "reliability"));
  p.on_failure = ZOR_TRY(opt_str(a[3], "on_failure"));
  p.max_inflight = ZOR_TRY(opt_int<uint32_t>(a[4], "max_inflight"));
  return p;
}

PyResult<PublishRequest> publish_request(const PublishArgs& a) {
  channel::ChannelName name = ZOR_TRY(channel_name(a.channel));
  mesh::PublishConfig config{channel::ChannelKey(name)};
  if (auto r = ZOR_TRY(word(a.reliability, kReliability, "reliability", ""))) config.reliability = *r;
  if (auto f = ZOR_TRY(word(a.on_failure, kOnFailure, "on_failure", ""))) config.on_failure = *f;
  if (a.max_inflight) config.max_inflight = *a.max_inflight;
  // One copy, shared by every subscriber's send.
  Bytes payload = Bytes::copy_from(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(a.payload)),
                                                            static_cast<size_t>(PyBytes_GET_SIZE(a.payload))));
  return PublishRequest{std::move(config), std::move(payload)};
}

PyResult<void> bind_membership(const char* full_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               bool subscribe, Bound<3>& out) {
  // The unsubscribe signature has no token: out[2] stays empty.
  const Signature sig{full_name, subscribe ? std::span<const Param>(kSubscribeParams)
                                           : std::span<const Param>(kUnsubscribeParams)};
  return bind_fast(sig, args, nargs, kwnames, out);
}

PyResult<MembershipArgs> membership_args(const Bound<3>& a) {
  MembershipArgs m;
  m.publisher = ZOR_TRY(req_int<uint64_t>(a[0], "publisher_node_id"));
  m.channel = ZOR_TRY(req_str(a[1], "channel"));
  if (!absent(a[2])) {
    if (!PyBytes_Check(a[2])) return Err(not_instance(a[2], "bytes", "token"));
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(a[2]));
    m.token.emplace(p, p + PyBytes_GET_SIZE(a[2]));
  }
  return m;
}

PyResult<MembershipRequest> membership_request(MembershipArgs a) {
  channel::ChannelName name = ZOR_TRY(channel_name(a.channel));
  if (a.token && a.token->size() != identity::kTokenLen)
    return Err(PyErr::of(ExcId::TokenError, "token: invalid_format"));
  return MembershipRequest{a.publisher, std::move(name), std::move(a.token)};
}

// ---- the ZorMesh methods

PyObject* mesh_register_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<9> a;
    ZOR_TRY(bind_fast(kRegisterSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const RegisterArgs r = ZOR_TRY(register_args(a));
    auto [name, config] = ZOR_TRY(channel_config(r));
    // Inserted only once every option was accepted.
    record<MeshRecord>(self).channel_configs->register_exact(name, std::move(config));
    return none();
  });
}

PyObject* mesh_publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<5> a;
    ZOR_TRY(bind_publish("ZorMesh.publish()", args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const PublishArgs p = ZOR_TRY(publish_args(a));
    MeshRecord& m = record<MeshRecord>(self);
    auto node = ZOR_TRY(live_node(m));
    PublishRequest req = ZOR_TRY(publish_request(p));
    auto done = ZOR_TRY(
        m.runtime->block_on(run_publish(std::move(node), std::move(req.config), std::move(req.payload)), Gil::Hold));
    if (!done) return Err(channel_error_to_pyerr(done.error()));
    return publish_report_to_py(*done);
  });
}

PyObject* mesh_subscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return membership_method(self, args, nargs, kwnames, true);
}

PyObject* mesh_unsubscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return membership_method(self, args, nargs, kwnames, false);
}

}  // namespace zor::py
