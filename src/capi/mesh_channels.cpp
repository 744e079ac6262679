// Channels from C: subscription requests to a publisher, publish, and the
// registration of channel configurations.
#include <nlohmann/json.hpp>
#include <string>

#include "base/hex.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "capability/filter_json.h"
#include "capi/mesh_codes.h"
#include "capi/out.h"
#include "channel/name.h"
#include "identity/token.h"
#include "mesh/channels.h"
#include "mesh/node.h"
#include "mesh/publish/publish.h"
#include "zor/zor.h"

namespace {

using zor::JsonField;
using zor::capi::call;
using zor::capi::code;
using zor::capi::MeshCode;
using zor::capi::MeshFamily;
using zor::channel::ChannelName;

// The channel name argument: not UTF-8 -2, not a channel name -115.
std::variant<ChannelName, int32_t> channel_arg(const char* text) {
  const std::string_view s(text);
  if (!zor::is_valid_utf8(s)) return code(MeshCode::Utf8);
  auto name = ChannelName::make(s);
  if (!name) return code(MeshCode::Channel);
  return std::move(*name);
}

zor::rt::Task<int32_t> run_membership(std::shared_ptr<zor::mesh::MeshNode> node, uint64_t publisher, ChannelName name,
                                      bool subscribe) {
  auto done = co_await node->membership_request(publisher, std::move(name), subscribe, std::nullopt, std::nullopt);
  co_return done ? code(MeshCode::Ok) : zor::capi::channel_error_code(done.error());
}

zor::rt::Task<int32_t> run_token_subscribe(std::shared_ptr<zor::mesh::MeshNode> node, uint64_t publisher,
                                           ChannelName name, zor::identity::PermissionToken token) {
  auto done = co_await node->subscribe_channel_with_token(publisher, std::move(name), std::move(token));
  co_return done ? code(MeshCode::Ok) : zor::capi::channel_error_code(done.error());
}

int32_t subscribe_or_unsubscribe(MeshNodeHandle* handle, uint64_t publisher, const char* channel, bool subscribe) {
  return call<MeshFamily>(handle, {channel}, [&](MeshNodeHandle& h) -> int32_t {
    auto name = channel_arg(channel);
    if (const int32_t* failed = std::get_if<int32_t>(&name)) return *failed;
    return zor::capi::on_running_node(h.node, [&] {
      return zor::capi::block_on_mesh(
          run_membership(h.node, publisher, std::get<ChannelName>(std::move(name)), subscribe));
    });
  });
}

// PublishConfigInput: reliability, on_failure, max_inflight.
std::variant<zor::mesh::PublishConfig, int32_t> read_publish_config(const char* text, const ChannelName& name) {
  zor::mesh::PublishConfig config{zor::wire::ChannelKey(name)};
  if (text == nullptr) return config;
  const std::string_view s(text);
  if (!zor::is_valid_utf8(s)) return code(MeshCode::Utf8);
  static constexpr std::array<std::string_view, 3> kKeys = {"reliability", "on_failure", "max_inflight"};
  auto root = zor::json_read(s);
  if (!root) return code(MeshCode::Invalid);
  auto f = zor::json_record_fields(*root, kKeys, 3, "PublishConfigInput");
  if (!f) return code(MeshCode::Invalid);
  auto reliability = zor::json_field_string({(*f)[0], kKeys[0]});
  auto on_failure = zor::json_field_string({(*f)[1], kKeys[1]});
  auto inflight = zor::json_field_uint({(*f)[2], kKeys[2]}, 32);
  if (!reliability || !on_failure || !inflight) return code(MeshCode::Invalid);
  if (*reliability) {
    if (**reliability == "reliable") {
      config.reliability = zor::mesh::PublishReliability::Reliable;
    } else if (**reliability != "fire_and_forget") {
      return code(MeshCode::Channel);
    }
  }
  if (*on_failure) {
    static constexpr std::pair<std::string_view, zor::mesh::OnFailure> kModes[] = {
        {"best_effort", zor::mesh::OnFailure::BestEffort},
        {"fail_fast", zor::mesh::OnFailure::FailFast},
        {"collect", zor::mesh::OnFailure::Collect}};
    bool known = false;
    for (const auto& [word, mode] : kModes)
      if (**on_failure == word) config.on_failure = mode, known = true;
    if (!known) return code(MeshCode::Channel);
  }
  if (*inflight) config.max_inflight = static_cast<uint32_t>(**inflight);
  return config;
}

// {"attempted":…,"delivered":…,"errors":[{"node_id":…,"message":"…"},…]};
// the counts narrowed to 32 bits.
std::string report_json(const zor::mesh::PublishReport& r) {
  std::string out = "{\"attempted\":" + std::to_string(static_cast<uint32_t>(r.attempted)) +
                    ",\"delivered\":" + std::to_string(static_cast<uint32_t>(r.delivered)) + ",\"errors\":[";
  for (size_t i = 0; i < r.errors.size(); ++i) {
    if (i) out += ',';
    out += "{\"node_id\":" + std::to_string(r.errors[i].first) + ",\"message\":";
    zor::append_json_string(out, r.errors[i].second.display());
    out += '}';
  }
  out += "]}";
  return out;
}

struct PublishOutcome {
  int32_t code = 0;
  std::string report;
};
zor::rt::Task<PublishOutcome> run_publish(std::shared_ptr<zor::mesh::MeshNode> node, zor::mesh::PublishConfig config,
                                          zor::Bytes payload) {
  auto done = co_await node->publish(std::move(config), std::move(payload));
  if (!done) co_return PublishOutcome{zor::capi::channel_error_code(done.error()), {}};
  co_return PublishOutcome{code(MeshCode::Ok), report_json(*done)};
}

// ChannelConfigInput, read and converted in the documented order.
std::variant<std::pair<ChannelName, zor::mesh::ChannelConfig>, int32_t> read_channel_config(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kKeys = {
      "name",     "visibility",   "reliable",     "require_token", "token_roots",
      "priority", "max_rate_pps", "publish_caps", "subscribe_caps"};
  const int32_t unreadable = code(MeshCode::Invalid);
  auto root = zor::json_read(text);
  if (!root) return unreadable;
  auto fr = zor::json_record_fields(*root, kKeys, 9, "ChannelConfigInput");
  if (!fr) return unreadable;
  const auto& f = *fr;
  auto name = zor::json_field_string({f[0], kKeys[0], false, true});
  auto visibility = zor::json_field_string({f[1], kKeys[1]});
  auto reliable = zor::json_field_bool({f[2], kKeys[2]});
  auto require_token = zor::json_field_bool({f[3], kKeys[3]});
  auto roots = zor::json_field_strings({f[4], kKeys[4]});
  auto priority = zor::json_field_uint({f[5], kKeys[5]}, 8);
  auto rate = zor::json_field_uint({f[6], kKeys[6]}, 32);
  if (!name || !visibility || !reliable || !require_token || !roots || !priority || !rate) return unreadable;
  // The filters are records of their own: a wrong shape is a reading
  // failure too, but only after the checks above (name, visibility, roots)
  // have had their say, as the conversion order wants.
  const auto caps_present = [&](size_t i) { return f[i] != nullptr && !f[i]->is_null(); };
  for (size_t i : {size_t{7}, size_t{8}})
    if (caps_present(i) && !f[i]->is_object() && !f[i]->is_array()) return unreadable;

  auto channel = ChannelName::make(**name);
  if (!channel) return code(MeshCode::Channel);
  zor::mesh::ChannelConfig config;
  if (*visibility) {
    static constexpr std::pair<std::string_view, zor::channel::ChannelVisibility> kVis[] = {
        {"subnet-local", zor::channel::ChannelVisibility::SubnetLocal},
        {"parent-visible", zor::channel::ChannelVisibility::ParentVisible},
        {"exported", zor::channel::ChannelVisibility::Exported},
        {"global", zor::channel::ChannelVisibility::Global}};
    bool known = false;
    for (const auto& [word, v] : kVis)
      if (**visibility == word) config.visibility = v, known = true;
    if (!known) return code(MeshCode::Channel);
  }
  if (*reliable) config.reliable = **reliable;
  if (*require_token) config.require_token = **require_token;
  if (*roots) {
    for (const std::string& hex : **roots) {
      auto id = zor::hex_decode_array<32>(hex);
      if (!id || hex.size() != 64) return code(MeshCode::Channel);
      config.token_roots.push_back(zor::identity::EntityId{*id});
    }
    config.require_token = true;
  }
  if (*priority) config.priority = static_cast<uint8_t>(**priority);
  if (*rate) config.max_rate_pps = static_cast<uint32_t>(**rate);  // a given 0 is the cap 0
  if (caps_present(7)) {
    auto filter = zor::capability::capability_filter_from_json(*f[7]);
    if (!filter) return unreadable;
    config.publish_caps = std::move(*filter);
  }
  if (caps_present(8)) {
    auto filter = zor::capability::capability_filter_from_json(*f[8]);
    if (!filter) return unreadable;
    config.subscribe_caps = std::move(*filter);
  }
  return std::pair{std::move(*channel), std::move(config)};
}

}  // namespace

extern "C" {

ZOR_API int32_t zor_mesh_subscribe_channel(MeshNodeHandle* handle, uint64_t publisher_node_id, const char* channel) {
  return subscribe_or_unsubscribe(handle, publisher_node_id, channel, true);
}

ZOR_API int32_t zor_mesh_unsubscribe_channel(MeshNodeHandle* handle, uint64_t publisher_node_id, const char* channel) {
  return subscribe_or_unsubscribe(handle, publisher_node_id, channel, false);
}

ZOR_API int32_t zor_mesh_subscribe_channel_with_token(MeshNodeHandle* handle, uint64_t publisher_node_id,
                                                      const char* channel, const uint8_t* token, size_t token_len) {
  return call<MeshFamily>(handle, {channel, token}, [&](MeshNodeHandle& h) -> int32_t {
    auto name = channel_arg(channel);
    if (const int32_t* failed = std::get_if<int32_t>(&name)) return *failed;
    if (token_len >> 63) return code(MeshCode::Invalid);
    if (token_len != zor::identity::kTokenLen) return code(MeshCode::TokenLength);
    // The publisher judges the token; 169 bytes always have its form.
    auto parsed = zor::identity::PermissionToken::from_bytes({token, token_len});
    if (!parsed) return code(MeshCode::TokenLength);
    return zor::capi::on_running_node(h.node, [&] {
      return zor::capi::block_on_mesh(
          run_token_subscribe(h.node, publisher_node_id, std::get<ChannelName>(std::move(name)), std::move(*parsed)));
    });
  });
}

ZOR_API int32_t zor_mesh_publish(MeshNodeHandle* handle, const char* channel, const uint8_t* payload,
                                 size_t payload_len, const char* config_json, char** out_json, size_t* out_len) {
  return call<MeshFamily>(handle, {channel, out_json, out_len}, [&](MeshNodeHandle& h) -> int32_t {
    auto name = channel_arg(channel);
    if (const int32_t* failed = std::get_if<int32_t>(&name)) return *failed;
    auto config = read_publish_config(config_json, std::get<ChannelName>(name));
    if (const int32_t* failed = std::get_if<int32_t>(&config)) return *failed;
    zor::Bytes bytes;
    if (payload_len > 0) {
      if (payload == nullptr) return code(MeshCode::Null);
      if (payload_len >> 63) return code(MeshCode::Invalid);
      bytes = zor::Bytes::copy_from({payload, payload_len});
    }
    return zor::capi::on_running_node(h.node, [&] {
      PublishOutcome out = zor::capi::block_on_mesh(
          run_publish(h.node, std::get<zor::mesh::PublishConfig>(std::move(config)), std::move(bytes)));
      if (out.code != 0) return out.code;
      return zor::capi::write_string_out(std::move(out.report), out_json, out_len);
    });
  });
}

ZOR_API int32_t zor_mesh_register_channel(MeshNodeHandle* handle, const char* config_json) {
  return call<MeshFamily>(handle, {config_json}, [&](MeshNodeHandle& h) -> int32_t {
    const std::string_view text(config_json);
    if (!zor::is_valid_utf8(text)) return code(MeshCode::Utf8);
    auto read = read_channel_config(text);
    if (const int32_t* failed = std::get_if<int32_t>(&read)) return *failed;
    auto& [name, config] = std::get<0>(read);
    h.channel_configs->register_exact(name, std::move(config));
    return code(MeshCode::Ok);
  });
}

// Every failure is 99, kept as hosts know it.
ZOR_API int32_t zor_register_channel(MeshNodeHandle* handle, const char* name, uint32_t visibility) {
  constexpr int32_t kFailed = 99;
  static constexpr zor::channel::ChannelVisibility kByCode[] = {
      zor::channel::ChannelVisibility::Global, zor::channel::ChannelVisibility::ParentVisible,
      zor::channel::ChannelVisibility::Exported, zor::channel::ChannelVisibility::SubnetLocal};
  if (handle == nullptr || name == nullptr || visibility >= 4) return kFailed;
  try {
    const std::string_view text(name);
    if (!zor::is_valid_utf8(text)) return kFailed;
    auto channel = ChannelName::make(text);
    if (!channel) return kFailed;
    std::shared_ptr<zor::mesh::ChannelConfigRegistry> registry;
    {
      zor::capi::Lease held = zor::capi::lease(handle->ctl);
      if (!held) return kFailed;
      registry = handle->channel_configs;
    }
    if (!registry) return kFailed;
    zor::mesh::ChannelConfig config;
    config.visibility = kByCode[visibility];
    registry->register_exact(*channel, std::move(config));
    return 0;
  } catch (...) {
    return kFailed;
  }
}

}  // extern "C"
