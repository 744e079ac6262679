// zor_mesh_new: a mesh node from its JSON configuration (MeshNewConfig).
//
// Two stages with two codes: reading the record (JSON syntax, shapes, JSON
// types and integer widths, required keys, a repeated key, trailing text;
// -3) and converting what was read (addresses, hex keys, subnet settings,
// the node's construction; -110), each in the documented order so the
// first failing step decides. Zero heartbeat and session timeout are
// refused with -3 after the address and key conversions, and so is a zero
// shard count (a node needs at least one inbound shard).
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "base/hex.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/socket_addr.h"
#include "base/utf8.h"
#include "capi/mesh_codes.h"
#include "capi/mesh_handle.h"
#include "identity/entity.h"
#include "identity/subnet_decl.h"
#include "identity/subnet_policy.h"
#include "mesh/channels.h"
#include "mesh/config.h"
#include "mesh/node.h"
#include "zor/zor.h"

namespace {

using zor::JsonField;
using zor::JsonValue;
using zor::capi::code;
using zor::capi::MeshCode;

// The record's keys in declaration order; the first fourteen are required
// in the array form.
constexpr std::array<std::string_view, 17> kKeys = {
    "bind_addr",         "psk_hex",          "heartbeat_ms",          "session_timeout_ms",
    "num_shards",        "capability_gc_interval_ms", "require_signed_capabilities", "subnet",
    "subnet_policy",     "subnet_authorities", "subnet_attachment",   "subnet_control_channel",
    "subnet_exports",    "identity_seed_hex", "reflex_override",      "try_port_mapping",
    "auto_direct_upgrade",
};

// ---- what the reading stage produces -------------------------------------

struct RuleRead {
  std::string tag_prefix;
  uint64_t level = 0;
  std::vector<std::pair<std::string, uint64_t>> values;
};
struct ExportRead {
  zor::identity::SubnetExportDto dto;
};
struct ConfigRead {
  std::string bind_addr;
  std::string psk_hex;
  std::optional<uint64_t> heartbeat_ms, session_timeout_ms, num_shards, gc_interval_ms;
  std::optional<bool> require_signed, auto_direct_upgrade;
  std::optional<std::vector<uint64_t>> subnet, attachment;
  std::optional<std::vector<RuleRead>> rules;
  std::optional<std::vector<zor::identity::SubnetAuthorityDto>> authorities;
  std::optional<std::string> control_channel, seed_hex, reflex_override;
  std::optional<std::vector<ExportRead>> exports;
};

using ReadResult = zor::Result<void, std::string>;

// A sub-record: none of its keys takes null.
zor::Result<std::vector<const JsonValue*>, std::string> sub_fields(const JsonValue& v,
                                                                  std::span<const std::string_view> names,
                                                                  size_t min_array, std::string_view record) {
  return zor::json_record_fields(v, names, min_array, record);
}
JsonField strict(const JsonValue* v, std::string_view name, bool required) { return JsonField{v, name, false, required}; }

zor::Result<RuleRead, std::string> read_rule(const JsonValue& v) {
  static constexpr std::array<std::string_view, 3> kRule = {"tag_prefix", "level", "values"};
  auto f = ZOR_TRY(sub_fields(v, kRule, 2, "SubnetRuleJson"));
  RuleRead r;
  r.tag_prefix = *ZOR_TRY(zor::json_field_string(strict(f[0], kRule[0], true)));
  r.level = *ZOR_TRY(zor::json_field_uint(strict(f[1], kRule[1], true), 32));
  if (f[2] != nullptr) {
    if (!f[2]->is_object()) return zor::Err(std::string("invalid type: expected a map for `values`"));
    for (auto it = f[2]->begin(); it != f[2]->end(); ++it) {
      auto n = ZOR_TRY(zor::json_field_uint(strict(&it.value(), "values", true), 32));
      r.values.emplace_back(it.key(), *n);
    }
  }
  return r;
}

zor::Result<std::vector<RuleRead>, std::string> read_policy(const JsonValue& v) {
  static constexpr std::array<std::string_view, 1> kPolicy = {"rules"};
  auto f = ZOR_TRY(sub_fields(v, kPolicy, 0, "SubnetPolicyJson"));
  std::vector<RuleRead> rules;
  if (f[0] == nullptr) return rules;
  if (!f[0]->is_array()) return zor::Err(std::string("invalid type: expected a sequence for `rules`"));
  for (const auto& e : *f[0]) rules.push_back(ZOR_TRY(read_rule(e)));
  return rules;
}

zor::Result<zor::identity::SubnetAuthorityDto, std::string> read_authority(const JsonValue& v) {
  static constexpr std::array<std::string_view, 3> kAuth = {"authority_hex", "root_hexes",
                                                            "maximum_grant_lifetime_secs"};
  auto f = ZOR_TRY(sub_fields(v, kAuth, 3, "SubnetAuthorityConfigDto"));
  zor::identity::SubnetAuthorityDto d;
  d.authority_hex = *ZOR_TRY(zor::json_field_string(strict(f[0], kAuth[0], true)));
  d.root_hexes = *ZOR_TRY(zor::json_field_strings(strict(f[1], kAuth[1], true)));
  d.maximum_grant_lifetime_secs = *ZOR_TRY(zor::json_field_uint(strict(f[2], kAuth[2], true), 64));
  return d;
}

zor::Result<ExportRead, std::string> read_export(const JsonValue& v) {
  static constexpr std::array<std::string_view, 3> kExport = {"name", "access", "binding"};
  static constexpr std::array<std::string_view, 2> kBinding = {"subnet", "topology_epoch"};
  static constexpr std::array<std::string_view, 2> kRef = {"authority_hex", "path"};
  static constexpr std::array<std::string_view, 1> kPath = {"levels"};
  auto f = ZOR_TRY(sub_fields(v, kExport, 3, "SubnetNamedExportDto"));
  ExportRead e;
  e.dto.name = *ZOR_TRY(zor::json_field_string(strict(f[0], kExport[0], true)));
  e.dto.access = *ZOR_TRY(zor::json_field_string(strict(f[1], kExport[1], true)));
  if (f[2] == nullptr) return zor::Err(std::string("missing field `binding`"));
  auto b = ZOR_TRY(sub_fields(*f[2], kBinding, 2, "SubnetExportBindingDto"));
  if (b[0] == nullptr) return zor::Err(std::string("missing field `subnet`"));
  e.dto.topology_epoch =
      static_cast<uint32_t>(*ZOR_TRY(zor::json_field_uint(strict(b[1], kBinding[1], true), 32)));
  auto r = ZOR_TRY(sub_fields(*b[0], kRef, 2, "SubnetRefDto"));
  e.dto.authority_hex = *ZOR_TRY(zor::json_field_string(strict(r[0], kRef[0], true)));
  if (r[1] == nullptr) return zor::Err(std::string("missing field `path`"));
  auto p = ZOR_TRY(sub_fields(*r[1], kPath, 1, "SubnetPathDto"));
  const std::vector<uint64_t> levels = *ZOR_TRY(zor::json_field_uints(strict(p[0], kPath[0], true), 8));
  for (uint64_t level : levels) e.dto.path.push_back(static_cast<uint8_t>(level));
  return e;
}

template <class T, class F>
zor::Result<std::optional<std::vector<T>>, std::string> read_list(const JsonValue* v, std::string_view name, F&& one) {
  if (v == nullptr || v->is_null()) return std::optional<std::vector<T>>();
  if (!v->is_array()) return zor::Err("invalid type: expected a sequence for `" + std::string(name) + "`");
  std::vector<T> out;
  for (const auto& e : *v) out.push_back(ZOR_TRY(one(e)));
  return std::optional<std::vector<T>>(std::move(out));
}

zor::Result<ConfigRead, std::string> read_config(const JsonValue& root) {
  auto f = ZOR_TRY(zor::json_record_fields(root, kKeys, 14, "MeshNewConfig"));
  const auto opt = [&](size_t i) { return JsonField{f[i], kKeys[i], true, false}; };
  ConfigRead c;
  c.bind_addr = *ZOR_TRY(zor::json_field_string(JsonField{f[0], kKeys[0], true, true}));
  c.psk_hex = *ZOR_TRY(zor::json_field_string(JsonField{f[1], kKeys[1], true, true}));
  c.heartbeat_ms = ZOR_TRY(zor::json_field_uint(opt(2), 64));
  c.session_timeout_ms = ZOR_TRY(zor::json_field_uint(opt(3), 64));
  c.num_shards = ZOR_TRY(zor::json_field_uint(opt(4), 16));
  c.gc_interval_ms = ZOR_TRY(zor::json_field_uint(opt(5), 64));
  c.require_signed = ZOR_TRY(zor::json_field_bool(opt(6)));
  c.subnet = ZOR_TRY(zor::json_field_uints(opt(7), 32));
  if (f[8] != nullptr && !f[8]->is_null()) c.rules = ZOR_TRY(read_policy(*f[8]));
  c.authorities = ZOR_TRY(read_list<zor::identity::SubnetAuthorityDto>(f[9], kKeys[9], read_authority));
  c.attachment = ZOR_TRY(zor::json_field_uints(opt(10), 8));
  c.control_channel = ZOR_TRY(zor::json_field_string(opt(11)));
  c.exports = ZOR_TRY(read_list<ExportRead>(f[12], kKeys[12], read_export));
  c.seed_hex = ZOR_TRY(zor::json_field_string(opt(13)));
  c.reflex_override = ZOR_TRY(zor::json_field_string(opt(14)));
  // Read and checked as a boolean (null refused); it changes nothing.
  (void)ZOR_TRY(zor::json_field_bool(JsonField{f[15], kKeys[15], false, false}));
  c.auto_direct_upgrade = ZOR_TRY(zor::json_field_bool(opt(16)));
  return c;
}

// ---- the conversion stage --------------------------------------------------

struct Built {
  zor::mesh::MeshNodeConfig config;
  zor::identity::EntityKeypair identity;
};

// Levels packed into a subnet id: 1 to `max` levels of at most 255 each.
std::optional<zor::mesh::SubnetId> pack_levels(const std::vector<uint64_t>& levels, bool allow_empty) {
  if ((levels.empty() && !allow_empty) || levels.size() > 4) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (uint64_t l : levels) {
    if (l > 255) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(l));
  }
  return zor::mesh::SubnetId::from_levels(bytes);
}

// The conversion in the documented order: the code of the first failure.
std::variant<Built, int32_t> convert(ConfigRead& c) {
  const int32_t refused = code(MeshCode::Config);
  const int32_t unreadable = code(MeshCode::Invalid);
  const std::optional<zor::SocketAddr> bind = zor::capi::parse_socket_addr(c.bind_addr);
  if (!bind) return refused;
  auto psk = zor::hex_decode_array<32>(c.psk_hex);
  if (!psk) return refused;
  zor::mesh::MeshNodeConfig config = zor::mesh::MeshNodeConfig::make(*bind, *psk);
  psk->fill(0);

  if (c.heartbeat_ms) {
    if (*c.heartbeat_ms == 0) return unreadable;
    config.heartbeat_interval = zor::Duration::from_millis(*c.heartbeat_ms);
  }
  if (c.session_timeout_ms) {
    if (*c.session_timeout_ms == 0) return unreadable;
    config.session_timeout = zor::Duration::from_millis(*c.session_timeout_ms);
  }
  if (c.num_shards) {
    if (*c.num_shards == 0) return unreadable;
    config.num_shards = static_cast<uint16_t>(*c.num_shards);
  }
  if (c.gc_interval_ms) config.capability_gc_interval = zor::Duration::from_millis(*c.gc_interval_ms);
  if (c.require_signed) config.require_signed_capabilities = *c.require_signed;
  if (c.subnet) {
    auto id = pack_levels(*c.subnet, false);
    if (!id) return refused;
    config.subnet = *id;
  }
  if (c.rules) {
    auto policy = std::make_shared<zor::identity::SubnetPolicy>();
    for (const RuleRead& r : *c.rules) {
      if (r.level > 3) return refused;
      zor::identity::SubnetRule rule(r.tag_prefix, static_cast<uint8_t>(r.level));
      for (const auto& [value, level] : r.values) {
        if (level == 0 || level > 255) return refused;
        if (!rule.try_map(value, static_cast<uint8_t>(level))) return refused;
      }
      if (!policy->try_add_rule(std::move(rule))) return refused;
    }
    config.subnet_policy = std::move(policy);
  }
  if (c.authorities) {
    std::vector<zor::mesh::SubnetAuthorityConfig> list;
    for (const auto& dto : *c.authorities) {
      auto a = zor::identity::parse_subnet_authority(dto);
      if (!a) return refused;
      list.push_back(std::move(*a));
    }
    if (!zor::identity::check_subnet_authorities(list)) return refused;
    for (auto& a : list) config.subnet_authorities.push_back(std::move(a));
  }
  if (c.attachment) {
    auto id = pack_levels(*c.attachment, true);
    if (!id) return refused;
    config.subnet_attachment = *id;
  }
  if (c.control_channel) {
    auto name = zor::channel::ChannelName::make(*c.control_channel);
    if (!name) return refused;
    config.subnet_control_channel = std::move(*name);
  }
  if (c.exports) {
    for (const ExportRead& e : *c.exports) {
      auto x = zor::identity::SubnetNamedExport::from_dto(e.dto);
      if (!x) return refused;
      zor::mesh::SubnetExportConfig out;
      out.name = x->name;
      out.binding.authority = x->authority;
      out.binding.path = x->subnet;
      out.binding.topology_epoch = x->topology_epoch;
      out.access = static_cast<uint8_t>(x->access);
      config.subnet_exports.push_back(std::move(out));
    }
  }
  if (c.reflex_override) {
    auto addr = zor::capi::parse_socket_addr(*c.reflex_override);
    if (!addr) return refused;
    config.reflex_override = *addr;
  }
  if (c.auto_direct_upgrade) config.auto_direct_upgrade = *c.auto_direct_upgrade;
  if (c.seed_hex) {
    auto seed = zor::hex_decode_array<32>(*c.seed_hex);
    if (!seed) return refused;
    config.identity_from_seed = true;
    auto identity = zor::identity::EntityKeypair::from_seed(*seed);
    seed->fill(0);
    return Built{std::move(config), std::move(identity)};
  }
  return Built{std::move(config), zor::identity::EntityKeypair::generate()};
}

zor::rt::Task<std::shared_ptr<zor::mesh::MeshNode>> build_node(Built built) {
  auto node = co_await zor::mesh::MeshNode::create(std::move(built.identity), std::move(built.config));
  if (!node) co_return nullptr;
  co_return std::move(*node);
}

}  // namespace

extern "C" {

ZOR_API int32_t zor_mesh_new(const char* config_json, MeshNodeHandle** out_handle) {
  return zor::capi::call_unbound<MeshCode>({config_json, out_handle}, [&]() -> int32_t {
    const std::string_view text(config_json);
    if (!zor::is_valid_utf8(text)) return code(MeshCode::Utf8);
    auto root = zor::json_read(text);
    if (!root) return code(MeshCode::Invalid);
    auto read = read_config(*root);
    if (!read) return code(MeshCode::Invalid);
    auto converted = convert(*read);
    if (const int32_t* failed = std::get_if<int32_t>(&converted)) return *failed;
    auto node = zor::capi::block_on_mesh(build_node(std::move(std::get<Built>(converted))));
    if (!node) return code(MeshCode::Config);
    // The node's fresh registry (and token cache) came with it; the handle
    // shares the registry.
    auto registry = node->channels()->channel_configs;
    MeshNodeHandle* h = zor::capi::make_block<MeshNodeHandle>();
    h->node = std::move(node);
    h->channel_configs = std::move(registry);
    *out_handle = h;
    return code(MeshCode::Ok);
  });
}

}  // extern "C"
