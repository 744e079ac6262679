// The blocking mesh node class `ZorMesh`: construction from its eighteen
// options, start, connect and accept, the identity and address accessors,
// direct pushes, polling, shutdown and the context-manager protocol.
//
// A `ZorMesh` object holds its node in its record; the node reference is
// emptied once, by shutdown under the object's exclusive borrow, and every
// other method runs under a shared borrow, so no lock guards it. The object
// owns its runtime (a RuntimeGuard): the node's socket and loops run there.
// Release order: the node goes first, while its runtime is still alive.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/socket_addr.h"
#include "binder.h"
#include "bus_records.h"
#include "channel/name.h"
#include "class_types.h"
#include "crypto/secret.h"
#include "identity/entity.h"
#include "identity/subnet_id.h"
#include "identity/subnet_policy.h"
#include "mesh/channels.h"
#include "mesh/config.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/routing.h"
#include "mesh/route/forwarding.h"
#include "mesh_common.h"
#include "mesh_record.h"
#include "mesh_inbox.h"
#include "mesh_nat.h"
#include "mesh_stream_stats.h"
#include "mesh_streams.h"
#include "mesh_channels.h"
#include "subnet_options.h"
#include "object.h"
#include "runtime_guard.h"
#include "values.h"

namespace zor::py {

namespace {

template <size_t N>
PyResult<void> bind_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           Bound<N>& out) {
  return bind_fast(sig, args, nargs, kwnames, out);
}

PyErr identity_error(const std::string& m) { return PyErr::of(ExcId::IdentityError, "identity: " + m); }

// ---- construction

const Param kNewParams[] = {
    {"bind_addr", true},
    {"psk", true},
    {"heartbeat_interval_ms"},
    {"session_timeout_ms"},
    {"num_shards"},
    {"identity_seed"},
    {"capability_gc_interval_ms"},
    {"require_signed_capabilities"},
    {"subnet"},
    {"subnet_policy"},
    {"reflex_override"},
    {"try_port_mapping"},
    {"auto_direct_upgrade"},
    {"permissive_channels"},
    {"subnet_authorities"},
    {"subnet_attachment"},
    {"subnet_control_channel"},
    {"subnet_exports"},
};
constexpr size_t kNewParamCount = std::size(kNewParams);
static_assert(kNewParamCount == 18);
const Signature kNewSig{"ZorMesh.__new__()", kNewParams};

struct Rule {
  std::string tag_prefix;
  uint32_t level = 0;
  std::vector<std::pair<std::string, uint32_t>> values;
  bool has_level = false;
};

struct MeshOptions {
  std::string bind_addr;
  std::string psk;
  std::optional<uint64_t> heartbeat_ms, session_timeout_ms, gc_interval_ms;
  std::optional<uint16_t> num_shards;
  PyObject* identity_seed = nullptr;  // bytes, borrowed for the call
  std::optional<bool> require_signed;
  std::optional<std::vector<uint32_t>> subnet;
  PyObject* subnet_policy = nullptr;  // dict, borrowed for the call
  std::optional<std::string> reflex_override;
  std::optional<bool> auto_direct_upgrade;
  std::optional<bool> permissive_channels;
  PyObject* subnet_authorities = nullptr;  // list, borrowed
  std::optional<std::vector<uint32_t>> subnet_attachment;
  std::optional<std::string> subnet_control_channel;
  PyObject* subnet_exports = nullptr;  // list, borrowed

  ~MeshOptions() {
    if (!psk.empty()) crypto::wipe(psk.data(), psk.size());
  }
};

PyResult<PyObject*> opt_instance(PyObject* v, PyTypeObject* type, const char* type_name, const char* name) {
  if (absent(v)) return static_cast<PyObject*>(nullptr);
  if (!PyObject_TypeCheck(v, type)) return Err(not_instance(v, type_name, name));
  return v;
}

PyResult<void> convert_options(const Bound<kNewParamCount>& a, MeshOptions& o) {
  o.bind_addr = ZOR_TRY(req_str(a[0], "bind_addr"));
  o.psk = ZOR_TRY(req_str(a[1], "psk"));
  o.heartbeat_ms = ZOR_TRY(opt_int<uint64_t>(a[2], "heartbeat_interval_ms"));
  o.session_timeout_ms = ZOR_TRY(opt_int<uint64_t>(a[3], "session_timeout_ms"));
  o.num_shards = ZOR_TRY(opt_int<uint16_t>(a[4], "num_shards"));
  o.identity_seed = ZOR_TRY(opt_instance(a[5], &PyBytes_Type, "bytes", "identity_seed"));
  o.gc_interval_ms = ZOR_TRY(opt_int<uint64_t>(a[6], "capability_gc_interval_ms"));
  o.require_signed = ZOR_TRY(opt_bool(a[7], "require_signed_capabilities"));
  o.subnet = ZOR_TRY(opt_u32_sequence(a[8], "subnet"));
  o.subnet_policy = ZOR_TRY(opt_instance(a[9], &PyDict_Type, "dict", "subnet_policy"));
  o.reflex_override = ZOR_TRY(opt_str(a[10], "reflex_override"));
  // Type-checked only: the node's port mapping is not switched on from here.
  ZOR_TRY(opt_bool(a[11], "try_port_mapping"));
  o.auto_direct_upgrade = ZOR_TRY(opt_bool(a[12], "auto_direct_upgrade"));
  o.permissive_channels = ZOR_TRY(opt_bool(a[13], "permissive_channels"));
  o.subnet_authorities = ZOR_TRY(opt_instance(a[14], &PyList_Type, "list", "subnet_authorities"));
  o.subnet_attachment = ZOR_TRY(opt_u32_sequence(a[15], "subnet_attachment"));
  o.subnet_control_channel = ZOR_TRY(opt_str(a[16], "subnet_control_channel"));
  o.subnet_exports = ZOR_TRY(opt_instance(a[17], &PyList_Type, "list", "subnet_exports"));
  return {};
}

std::string exceeds_u8(const std::string& what, uint64_t value) {
  return "subnet: " + what + " value " + std::to_string(value) + " exceeds u8 range";
}

// One to four levels of at most 255 each, packed from the top byte down.
PyResult<identity::SubnetId> subnet_from_levels(const std::vector<uint32_t>& levels) {
  if (levels.empty()) return Err(identity_error("subnet: levels must have at least one entry"));
  if (levels.size() > 4)
    return Err(identity_error("subnet: levels must have at most 4 entries, got " + std::to_string(levels.size())));
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] > 255) return Err(identity_error(exceeds_u8("level " + std::to_string(i), levels[i])));
    bytes.push_back(static_cast<uint8_t>(levels[i]));
  }
  return identity::SubnetId::from_levels(bytes);
}

// A dict item by key (borrowed), nullptr when absent.
PyResult<PyObject*> dict_item(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);
  if (v == nullptr && PyErr_Occurred()) return Err(PyErr::fetch());
  return v;
}

PyResult<std::shared_ptr<identity::SubnetPolicy>> policy_from_dict(PyObject* dict) {
  auto policy = std::make_shared<identity::SubnetPolicy>();
  PyObject* rules = ZOR_TRY(dict_item(dict, "rules"));
  if (absent(rules)) return policy;
  if (!PyList_Check(rules)) return Err(PyErr::type("subnet: 'rules' must be a list"));
  // The list is read by index on every step: Python code run by a
  // conversion cannot make an index go stale.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rules); ++i) {
    Ref rule_obj = Ref::borrow(PyList_GET_ITEM(rules, i));
    if (!PyDict_Check(rule_obj.get())) return Err(PyErr::type("subnet: each rule must be a dict"));
    PyObject* prefix_obj = ZOR_TRY(dict_item(rule_obj.get(), "tag_prefix"));
    if (prefix_obj == nullptr) return Err(identity_error("subnet: rule missing 'tag_prefix'"));
    std::string prefix = ZOR_TRY(req_str(prefix_obj, "tag_prefix"));
    PyObject* level_obj = ZOR_TRY(dict_item(rule_obj.get(), "level"));
    if (level_obj == nullptr) return Err(identity_error("subnet: rule missing 'level'"));
    const uint32_t level = ZOR_TRY(req_int<uint32_t>(level_obj, "level"));
    if (level > 255) return Err(identity_error(exceeds_u8("rule level", level)));
    if (level > 3) return Err(identity_error("subnet: rule level must be 0..=3, got " + std::to_string(level)));
    identity::SubnetRule rule(prefix, static_cast<uint8_t>(level));
    PyObject* values = ZOR_TRY(dict_item(rule_obj.get(), "values"));
    if (!absent(values)) {
      if (!PyDict_Check(values)) return Err(PyErr::type("subnet: rule 'values' must be a dict"));
      Ref held = Ref::borrow(values);
      Ref items = Ref::steal(PyDict_Items(values));
      if (!items) return Err(PyErr::fetch());
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.get()); ++j) {
        PyObject* pair = PyList_GET_ITEM(items.get(), j);
        std::string key = ZOR_TRY(req_str(PyTuple_GET_ITEM(pair, 0), "values"));
        const uint32_t v = ZOR_TRY(req_int<uint32_t>(PyTuple_GET_ITEM(pair, 1), "values"));
        if (v > 255) return Err(identity_error(exceeds_u8("rule value for " + key, v)));
        if (v == 0) return Err(identity_error("subnet: rule value for " + key + " must be in 1..=255 (0 is reserved)"));
        if (!rule.try_map(key, static_cast<uint8_t>(v)))
          return Err(identity_error("subnet: rule value for " + key + " refused"));
      }
    }
    if (!policy->try_add_rule(std::move(rule))) return Err(identity_error("subnet: rule for " + prefix + " refused"));
  }
  return policy;
}

Duration from_ms(uint64_t ms) { return Duration::from_millis(ms); }

PyResult<mesh::MeshNodeConfig> build_config(const MeshOptions& o, SubnetExportMap& exports_out) {
  auto bind = SocketAddr::parse(o.bind_addr);
  if (!bind) return Err(PyErr::value("invalid address: invalid socket address syntax"));
  auto psk = hex_decode(o.psk);
  if (!psk) return Err(PyErr::value("invalid PSK hex: " + psk.error().display()));
  if (psk->size() != 32) {
    crypto::wipe(psk->data(), psk->size());
    return Err(PyErr::value("PSK must be 32 bytes (64 hex chars)"));
  }
  std::array<uint8_t, 32> key{};
  std::copy(psk->begin(), psk->end(), key.begin());
  crypto::wipe(psk->data(), psk->size());
  mesh::MeshNodeConfig config = mesh::MeshNodeConfig::make(*bind, key);
  crypto::wipe(key.data(), key.size());
  if (o.heartbeat_ms) config.heartbeat_interval = from_ms(*o.heartbeat_ms);
  if (o.session_timeout_ms) config.session_timeout = from_ms(*o.session_timeout_ms);
  if (o.gc_interval_ms) config.capability_gc_interval = from_ms(*o.gc_interval_ms);
  if (o.num_shards) config.num_shards = *o.num_shards;
  if (o.require_signed) config.require_signed_capabilities = *o.require_signed;
  if (o.subnet) config.subnet = ZOR_TRY(subnet_from_levels(*o.subnet));
  if (o.subnet_policy) config.subnet_policy = ZOR_TRY(policy_from_dict(o.subnet_policy));
  if (o.reflex_override) {
    auto a = SocketAddr::parse(*o.reflex_override);
    if (!a) return Err(PyErr::value("invalid reflex_override: invalid socket address syntax"));
    config.reflex_override = *a;
  }
  if (o.auto_direct_upgrade) config.auto_direct_upgrade = *o.auto_direct_upgrade;
  SubnetMeshOptions subnet = ZOR_TRY(parse_subnet_mesh_options(o.subnet_authorities, o.subnet_attachment,
                                                                o.subnet_control_channel, o.subnet_exports));
  for (auto& a : subnet.authorities) config.subnet_authorities.push_back(std::move(a));
  if (subnet.attachment) config.subnet_attachment = *subnet.attachment;
  if (subnet.control_channel) config.subnet_control_channel = std::move(*subnet.control_channel);
  for (const auto& [name, e] : subnet.exports) config.subnet_exports.push_back(e);
  exports_out = std::move(subnet.exports);
  return config;
}

rt::Task<Result<std::shared_ptr<mesh::MeshNode>, bus::AdapterError>> create_node(identity::EntityKeypair identity,
                                                                               mesh::MeshNodeConfig config) {
  co_return co_await mesh::MeshNode::create(std::move(identity), std::move(config));
}

PyObject* mesh_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<Ref> {
    Bound<kNewParamCount> a;
    ZOR_TRY(bind_tuple(kNewSig, args, kwargs, a));
    MeshOptions options;
    ZOR_TRY(convert_options(a, options));
    SubnetExportMap exports;
    mesh::MeshNodeConfig config = ZOR_TRY(build_config(options, exports));
    // Every failure from here releases the guard with the interpreter lock
    // held, which stops the new runtime in the background.
    std::shared_ptr<RuntimeGuard> guard = ZOR_TRY(RuntimeGuard::create());
    std::optional<identity::EntityKeypair> identity;
    if (options.identity_seed != nullptr) {
      const Py_ssize_t len = PyBytes_GET_SIZE(options.identity_seed);
      if (len != 32) return Err(PyErr::value("identity_seed must be 32 bytes, got " + std::to_string(len)));
      std::array<uint8_t, 32> seed{};
      std::copy_n(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(options.identity_seed)), 32, seed.begin());
      identity.emplace(identity::EntityKeypair::from_seed(seed));
      crypto::wipe(seed.data(), seed.size());
      config.identity_from_seed = true;
    } else {
      identity.emplace(identity::EntityKeypair::generate());
    }
    auto created = ZOR_TRY(guard->block_on(create_node(std::move(*identity), std::move(config)), Gil::Hold));
    if (!created) return Err(PyErr::runtime("MeshNode: " + created.error().display()));
    std::shared_ptr<mesh::MeshNode> node = std::move(*created);
    // The node's socket and loops run on this runtime: the node keeps it (and
    // so this guard, which releases it the way a Python thread must) for as
    // long as any holder keeps the node, not just this object.
    node->hold_runtime(std::shared_ptr<rt::Runtime>(guard, &guard->runtime()));
    // The node came with a fresh, empty channel registry and token cache.
    // Without the registry as access control it admits any channel name.
    if (options.permissive_channels.value_or(false))
      node->channels()->config_registry_installed.store(false, std::memory_order_release);
    auto registry = node->channels()->channel_configs;
    Ref object = ZOR_TRY(make_object_of<MeshRecord>(type, std::move(guard), std::move(node)));
    MeshRecord& made = record<MeshRecord>(object.get());
    made.channel_configs = std::move(registry);
    made.subnet_exports = std::make_shared<const SubnetExportMap>(std::move(exports));
    return object;
  });
}

// ---- lifecycle and connections

rt::Task<Result<void, bus::AdapterError>> run_start(std::shared_ptr<mesh::MeshNode> node) {
  co_return node->start();
}

PyObject* mesh_start(PyObject* self, PyObject*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    // The background tasks are spawned on the runtime the start runs on.
    auto started = ZOR_TRY(m.runtime->block_on(run_start(std::move(node)), Gil::Hold));
    if (!started) return Err(PyErr::runtime("start: " + started.error().display()));
    return none();
  });
}

rt::Task<Result<void, bus::AdapterError>> run_connect(std::shared_ptr<mesh::MeshNode> node, SocketAddr addr,
                                                      std::array<uint8_t, 32> key, uint64_t peer) {
  co_return co_await node->connect(addr, key, peer);
}

const Param kConnectParams[] = {{"peer_addr", true}, {"peer_public_key", true}, {"peer_node_id", true}};
const Signature kConnectSig{"ZorMesh.connect()", kConnectParams};

PyObject* mesh_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<3> a;
    ZOR_TRY(bind_method(kConnectSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const std::string addr_text = ZOR_TRY(req_str(a[0], "peer_addr"));
    const std::string key_text = ZOR_TRY(req_str(a[1], "peer_public_key"));
    const uint64_t peer = ZOR_TRY(req_int<uint64_t>(a[2], "peer_node_id"));
    const SocketAddr addr = ZOR_TRY(parse_addr(addr_text, "invalid address"));
    const auto key = ZOR_TRY(peer_key(key_text));
    MeshRecord& m = record<MeshRecord>(self);
    auto node = ZOR_TRY(live_node(m));
    auto done = ZOR_TRY(m.runtime->block_on(run_connect(std::move(node), addr, key, peer), Gil::Release));
    if (!done) return Err(PyErr::runtime("connect: " + done.error().display()));
    return none();
  });
}

rt::Task<Result<SocketAddr, bus::AdapterError>> run_accept(std::shared_ptr<mesh::MeshNode> node, uint64_t peer) {
  co_return co_await node->accept(peer);
}

const Param kAcceptParams[] = {{"peer_node_id", true}};
const Signature kAcceptSig{"ZorMesh.accept()", kAcceptParams};

PyObject* mesh_accept(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_method(kAcceptSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const uint64_t peer = ZOR_TRY(req_int<uint64_t>(a[0], "peer_node_id"));
    MeshRecord& m = record<MeshRecord>(self);
    auto node = ZOR_TRY(live_node(m));
    auto done = ZOR_TRY(m.runtime->block_on(run_accept(std::move(node), peer), Gil::Release));
    if (!done) return Err(PyErr::runtime("accept: " + done.error().display()));
    return to_py_str(done->to_string());
  });
}

// ---- accessors

PyObject* mesh_get_entity_id(PyObject* self, void*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    const auto& id = node->core()->identity.entity_id().bytes;
    return owned(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(id.data()), id.size()));
  });
}

PyObject* mesh_get_node_id(PyObject* self, void*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    return to_py_u64(node->node_id());
  });
}

PyObject* mesh_get_public_key(PyObject* self, void*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    return to_py_str(hex_encode(node->core()->static_keys.public_key));
  });
}

PyObject* mesh_get_local_addr(PyObject* self, void*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    return to_py_str(node->local_addr().to_string());
  });
}

PyObject* mesh_rendezvous_string(PyObject* self, PyObject*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    return to_py_str(node->local_addr().to_string() + "|" + hex_encode(node->core()->static_keys.public_key) + "|" +
                     std::to_string(node->node_id()));
  });
}

PyObject* mesh_reflex_addr(PyObject* self, PyObject*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    auto addr = node->reflex_addr();
    if (!addr) return none();
    return to_py_str(addr->to_string());
  });
}

PyObject* mesh_discovered_nodes(PyObject* self, PyObject*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    return to_py_u64(discovered_of(*node));
  });
}

PyObject* mesh_peer_count(PyObject* self, PyObject*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    return to_py_u64(peer_count_of(*node));
  });
}

PyObject* mesh_num_shards(PyObject* self, PyObject*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    return to_py_u64(node->core()->config.num_shards);
  });
}

const Param kShardForParams[] = {{"stream_id", true}};
const Signature kShardForSig{"ZorMesh.shard_for_stream()", kShardForParams};

PyObject* mesh_shard_for_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_method(kShardForSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const uint64_t stream = ZOR_TRY(req_int<uint64_t>(a[0], "stream_id"));
    auto node = ZOR_TRY(live_node(record<MeshRecord>(self)));
    const uint64_t shards = node->core()->config.num_shards;
    return to_py_u64(shards == 0 ? 0 : stream % shards);
  });
}

// ---- events

rt::Task<Result<void, bus::AdapterError>> run_push(std::shared_ptr<mesh::MeshNode> node, SocketAddr peer,
                                                   std::vector<Bytes> events) {
  co_return co_await node->push_to(peer, std::move(events));
}

const Param kPushParams[] = {{"peer_addr", true}, {"json", true}};
const Signature kPushSig{"ZorMesh.push_to()", kPushParams};

PyObject* mesh_push_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_method(kPushSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const std::string addr_text = ZOR_TRY(req_str(a[0], "peer_addr"));
    std::string json = ZOR_TRY(req_str(a[1], "json"));
    const SocketAddr addr = ZOR_TRY(parse_addr(addr_text, "invalid address"));
    MeshRecord& m = record<MeshRecord>(self);
    auto node = ZOR_TRY(live_node(m));
    std::vector<Bytes> events;
    events.push_back(Bytes::from_string(std::move(json)));
    auto done = ZOR_TRY(m.runtime->block_on(run_push(std::move(node), addr, std::move(events)), Gil::Hold));
    if (!done) return Err(PyErr::runtime("send: " + done.error().display()));
    return none();
  });
}

const Param kPollParams[] = {{"limit", true}};
const Signature kPollSig{"ZorMesh.poll()", kPollParams};

PyObject* mesh_poll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_method(kPollSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const uint64_t limit = ZOR_TRY(req_int<uint64_t>(a[0], "limit"));
    MeshRecord& m = record<MeshRecord>(self);
    auto node = ZOR_TRY(live_node(m));
    auto events = sweep_shards(*node, plan_sweep(*node, *m.cursor), limit);
    if (!events) return Err(PyErr::runtime(std::move(events.error())));
    return stored_event_list(*events);
  });
}

const Param kPollShardParams[] = {{"shard_id", true}, {"limit", true}};
const Signature kPollShardSig{"ZorMesh.poll_shard()", kPollShardParams};

PyObject* mesh_poll_shard(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_method(kPollShardSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const uint16_t shard = ZOR_TRY(req_int<uint16_t>(a[0], "shard_id"));
    const uint64_t limit = ZOR_TRY(req_int<uint64_t>(a[1], "limit"));
    auto node = ZOR_TRY(live_node(record<MeshRecord>(self)));
    std::vector<StoredEventRecord> events;
    auto taken = take_shard(*node, shard, limit, events);
    if (!taken) return Err(PyErr::runtime(std::move(taken.error())));
    return stored_event_list(events);
  });
}

// ---- shutdown and the context manager

rt::Task<void> run_shutdown(std::shared_ptr<mesh::MeshNode> node) { co_await node->shutdown(); }

// Empties the node slot (a second call finds it empty and does nothing) and
// stops the node on the object's runtime, interpreter lock held. The node
// itself lives on while another holder keeps it.
PyResult<void> shut_down(MeshRecord& m) {
  std::shared_ptr<mesh::MeshNode> node = std::move(m.node);
  m.node.reset();
  if (!node) return {};
  return m.runtime->block_on(run_shutdown(std::move(node)), Gil::Hold);
}

PyObject* mesh_shutdown(PyObject* self, PyObject*) {
  return with_exclusive<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    ZOR_TRY(shut_down(m));
    return none();
  });
}

PyObject* mesh_enter(PyObject* self, PyObject*) {
  return with_shared<MeshRecord>(self, [self](MeshRecord&) -> PyResult<Ref> { return Ref::borrow(self); });
}

const Param kExitParams[] = {{"_exc_type", true}, {"_exc_val", true}, {"_exc_tb", true}};
const Signature kExitSig{"ZorMesh.__exit__()", kExitParams};

PyObject* mesh_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<3> a;
    ZOR_TRY(bind_method(kExitSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_exclusive<MeshRecord>(self));
    ZOR_TRY(shut_down(record<MeshRecord>(self)));
    return Ref::borrow(Py_False);
  });
}

PyObject* mesh_repr(PyObject* self) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    if (!m.node) return to_py_str("ZorMesh(shutdown)");
    return to_py_str("ZorMesh(addr=" + m.node->local_addr().to_string() +
                     ", peers=" + std::to_string(peer_count_of(*m.node)) +
                     ", nodes=" + std::to_string(discovered_of(*m.node)) + ")");
  });
}

#define ZOR_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef g_mesh_methods[] = {
    {"start", mesh_start, METH_NOARGS, "start($self)\n--\n\nStart the receive loop and heartbeats."},
    {"connect", ZOR_FASTCALL(mesh_connect),
     "connect($self, peer_addr, peer_public_key, peer_node_id)\n--\n\nConnect to a peer (initiator side of the "
     "handshake)."},
    {"accept", ZOR_FASTCALL(mesh_accept),
     "accept($self, peer_node_id)\n--\n\nAccept a connection from a peer (responder side); call before "
     "start().\n\nReturns:\n    The peer's address as the node observed it."},
    {"rendezvous_string", mesh_rendezvous_string, METH_NOARGS,
     "rendezvous_string($self)\n--\n\nThe locator \"addr|public_key_hex|node_id\" a device dials this node by."},
    {"reflex_addr", mesh_reflex_addr, METH_NOARGS,
     "reflex_addr($self)\n--\n\nThe node's reflexive (public) address, or None before any observation."},
    {"nat_type", mesh_nat_type, METH_NOARGS,
     "nat_type($self)\n--\n\nThe node's NAT class: \"unknown\", \"open\", \"cone\" or \"symmetric\"."},
    {"peer_nat_type", ZOR_FASTCALL(mesh_peer_nat_type),
     "peer_nat_type($self, peer_node_id)\n--\n\nThe NAT class a peer announced."},
    {"probe_reflex", ZOR_FASTCALL(mesh_probe_reflex),
     "probe_reflex($self, peer_node_id)\n--\n\nAsk a peer which address it sees this node at."},
    {"reclassify_nat", mesh_reclassify_nat, METH_NOARGS,
     "reclassify_nat($self)\n--\n\nRun one NAT classification sweep over connected peers."},
    {"set_reflex_override", ZOR_FASTCALL(mesh_set_reflex_override),
     "set_reflex_override($self, external)\n--\n\nReport a fixed public address instead of the observed one."},
    {"clear_reflex_override", mesh_clear_reflex_override, METH_NOARGS,
     "clear_reflex_override($self)\n--\n\nRemove the reflexive-address override."},
    {"traversal_stats", mesh_traversal_stats, METH_NOARGS,
     "traversal_stats($self)\n--\n\nA snapshot of the NAT traversal counters and port-mapping state."},
    {"connect_direct", ZOR_FASTCALL(mesh_connect_direct),
     "connect_direct($self, peer_node_id, peer_public_key, coordinator)\n--\n\nConnect to a peer over the best "
     "path the two NAT classes allow, punching through `coordinator`; falls back to a relayed or routed "
     "handshake."},
    {"connect_direct_auto", ZOR_FASTCALL(mesh_connect_direct_auto),
     "connect_direct_auto($self, peer_node_id, peer_public_key)\n--\n\nLike :meth:`connect_direct`, with a "
     "coordinator the node chooses."},
    {"add_route", ZOR_FASTCALL(mesh_add_route),
     "add_route($self, dest_node_id, next_hop_addr)\n--\n\nRoute traffic for `dest_node_id` through the next "
     "hop `next_hop_addr` (nothing is sent)."},
    {"discovered_nodes", mesh_discovered_nodes, METH_NOARGS,
     "discovered_nodes($self)\n--\n\nNumber of nodes discovered via pingwave."},
    {"peer_count", mesh_peer_count, METH_NOARGS, "peer_count($self)\n--\n\nNumber of peers with a session."},
    {"num_shards", mesh_num_shards, METH_NOARGS, "num_shards($self)\n--\n\nNumber of inbound event shards."},
    {"shard_for_stream", ZOR_FASTCALL(mesh_shard_for_stream),
     "shard_for_stream($self, stream_id)\n--\n\nThe inbound shard a stream's events land on."},
    {"push_to", ZOR_FASTCALL(mesh_push_to),
     "push_to($self, peer_addr, json)\n--\n\nSend one payload to a directly connected peer by address."},
    {"poll", ZOR_FASTCALL(mesh_poll),
     "poll($self, limit)\n--\n\nTake up to `limit` received events from every shard, one fair sweep."},
    {"poll_shard", ZOR_FASTCALL(mesh_poll_shard),
     "poll_shard($self, shard_id, limit)\n--\n\nTake up to `limit` received events from one shard."},
    {"open_stream", ZOR_FASTCALL(mesh_open_stream),
     "open_stream($self, peer_node_id, stream_id, reliability=None, window_bytes=65536, fairness_weight=1)\n--\n\n"
     "Open a stream to a connected peer (local; no network round-trip)."},
    {"close_stream", ZOR_FASTCALL(mesh_close_stream),
     "close_stream($self, peer_node_id, stream_id)\n--\n\nClose a stream by id in the peer's current session."},
    {"open_stream_inbox", ZOR_FASTCALL(mesh_open_stream_inbox),
     "open_stream_inbox($self, stream_id, capacity=4096)\n--\n\nReceive every event of one stream id, each with "
     "its sender."},
    {"send_on_stream", ZOR_FASTCALL(mesh_send_on_stream),
     "send_on_stream($self, stream, events)\n--\n\nSend a batch on a stream; a full window raises "
     "BackpressureError at once."},
    {"send_with_retry", ZOR_FASTCALL(mesh_send_with_retry),
     "send_with_retry($self, stream, events, max_retries=8)\n--\n\nSend a batch, retrying a full window with "
     "exponential backoff."},
    {"send_blocking", ZOR_FASTCALL(mesh_send_blocking),
     "send_blocking($self, stream, events)\n--\n\nSend a batch, retrying a full window up to 4096 times."},
    {"stream_stats", ZOR_FASTCALL(mesh_stream_stats),
     "stream_stats($self, peer_node_id, stream_id)\n--\n\nA snapshot of one stream's counters, or None when the "
     "peer has no session or the stream is not open (local; no network round-trip)."},
    {"register_channel", ZOR_FASTCALL(mesh_register_channel), kRegisterChannelDoc},
    {"publish", ZOR_FASTCALL(mesh_publish), kPublishDoc},
    {"subscribe_channel", ZOR_FASTCALL(mesh_subscribe_channel), kSubscribeChannelDoc},
    {"unsubscribe_channel", ZOR_FASTCALL(mesh_unsubscribe_channel), kUnsubscribeChannelDoc},
    {"shutdown", mesh_shutdown, METH_NOARGS, "shutdown($self)\n--\n\nShut the node down."},
    {"__enter__", mesh_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", ZOR_FASTCALL(mesh_exit), "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

#undef ZOR_FASTCALL

PyGetSetDef g_mesh_getset[] = {
    {"entity_id", mesh_get_entity_id, nullptr, "The node's 32-byte ed25519 entity id.", nullptr},
    {"node_id", mesh_get_node_id, nullptr, "The node's 64-bit node id.", nullptr},
    {"public_key", mesh_get_public_key, nullptr, "The node's Noise static public key, 64 hex digits.", nullptr},
    {"local_addr", mesh_get_local_addr, nullptr, "The bound local UDP address.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kMeshDoc =
    "ZorMesh(bind_addr, psk, heartbeat_interval_ms=None, session_timeout_ms=None, num_shards=None, "
    "identity_seed=None, capability_gc_interval_ms=None, require_signed_capabilities=None, subnet=None, "
    "subnet_policy=None, reflex_override=None, try_port_mapping=None, auto_direct_upgrade=None, "
    "permissive_channels=None, subnet_authorities=None, subnet_attachment=None, subnet_control_channel=None, "
    "subnet_exports=None)\n--\n\n"
    "A multi-peer mesh node for Python.\n\n"
    "Manages encrypted connections to multiple peers over a single\n"
    "UDP socket with automatic failure detection and rerouting.\n\n"
    "Async equivalent: :class:`AsyncZorMesh` — same `MeshNode`,\n"
    "awaitable I/O methods.\n\n"
    "```python\n"
    "from zor import ZorMesh\n\n"
    "mesh = ZorMesh(\"127.0.0.1:9000\", bytes(32))\n"
    "print(mesh.public_key)\n"
    "mesh.connect(\"127.0.0.1:9001\", peer_public_key, peer_node_id)\n"
    "mesh.start()\n"
    "mesh.push_to(\"127.0.0.1:9001\", '{\"hello\": \"world\"}')\n"
    "events = mesh.poll(100)\n"
    "mesh.shutdown()\n"
    "```";

PyType_Slot g_mesh_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&mesh_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<MeshRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&mesh_repr)},
    {Py_tp_methods, g_mesh_methods},
    {Py_tp_getset, g_mesh_getset},
    {Py_tp_doc, const_cast<char*>(kMeshDoc)},
    {0, nullptr},
};

PyType_Spec g_mesh_spec = {"builtins.ZorMesh", sizeof(Object<MeshRecord>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_mesh_slots};

}  // namespace

namespace specs {
PyType_Spec& zor_mesh() { return g_mesh_spec; }
}  // namespace specs

}  // namespace zor::py
