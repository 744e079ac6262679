#include "capability/announcement.h"

#include "base/endian.h"
#include "base/hex.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "capability/json_detail.h"
#include "crypto/ed25519.h"

namespace zor::capability {

using detail::Json;

// ---- owner certificate -----------------------------------------------------

std::array<uint8_t, OwnerCert::kWireSize> OwnerCert::to_bytes() const {
  std::array<uint8_t, kWireSize> out{};
  std::copy(issuer.begin(), issuer.end(), out.begin());
  std::copy(subject.begin(), subject.end(), out.begin() + 32);
  store_le(out.data() + 64, not_before);
  store_le(out.data() + 72, not_after);
  store_le(out.data() + 80, generation);
  store_le(out.data() + 84, trailing);
  std::copy(signature.begin(), signature.end(), out.begin() + 92);
  return out;
}

std::optional<OwnerCert> OwnerCert::from_bytes(std::span<const uint8_t> b) {
  if (b.size() != kWireSize) return std::nullopt;
  OwnerCert c;
  std::copy(b.begin(), b.begin() + 32, c.issuer.begin());
  std::copy(b.begin() + 32, b.begin() + 64, c.subject.begin());
  c.not_before = load_le<uint64_t>(b.data() + 64);
  c.not_after = load_le<uint64_t>(b.data() + 72);
  c.generation = load_le<uint32_t>(b.data() + 80);
  c.trailing = load_le<uint64_t>(b.data() + 84);
  std::copy(b.begin() + 92, b.end(), c.signature.begin());
  return c;
}

// ---- writer ----------------------------------------------------------------

namespace {

// Writes `items` as a JSON array, each item through write_item(out, item).
template <class Range, class WriteItem>
void append_array(std::string& out, const Range& items, WriteItem write_item) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write_item(out, item);
  }
  out += ']';
}

void append_number(std::string& out, uint64_t n) { out += std::to_string(n); }

// A list of bytes as an array of numbers.
void append_byte_array(std::string& out, std::span<const uint8_t> bytes) { append_array(out, bytes, append_number); }

// The member ,"name":[...] when `items` is non-empty; nothing otherwise.
template <class Range, class WriteItem>
void append_array_member(std::string& out, std::string_view name, const Range& items, WriteItem write_item) {
  if (items.empty()) return;
  out += ",\"";
  out += name;
  out += "\":";
  append_array(out, items, write_item);
}

void write_announcement(const CapabilityAnnouncement& a, std::string& out, bool with_unsigned_members) {
  out += "{\"node_id\":";
  out += std::to_string(a.node_id);
  out += ",\"entity_id\":\"";
  out += hex_encode(a.entity_id.bytes);
  out += "\",\"version\":";
  out += std::to_string(a.version);
  out += ",\"timestamp_ns\":";
  out += std::to_string(a.timestamp_ns);
  out += ",\"ttl_secs\":";
  out += std::to_string(a.ttl_secs);
  out += ",\"capabilities\":";
  a.capabilities.append_json(out);
  if (with_unsigned_members && a.signature) {
    out += ",\"signature\":\"";
    out += hex_encode(*a.signature);
    out += '"';
  }
  if (with_unsigned_members && a.hop_count != 0) {
    out += ",\"hop_count\":";
    out += std::to_string(a.hop_count);
  }
  if (a.reflex_addr) {
    out += ",\"reflex_addr\":";
    append_json_string(out, a.reflex_addr->to_wire_string());
  }
  append_array_member(out, "allowed_nodes", a.allowed_nodes, append_number);
  append_array_member(out, "allowed_subnets", a.allowed_subnets, append_byte_array);
  append_array_member(out, "allowed_groups", a.allowed_groups, append_byte_array);
  if (a.owner_cert) {
    out += ",\"owner_cert\":\"";
    out += hex_encode(a.owner_cert->to_bytes());
    out += '"';
  }
  if (a.noise_pubkey) {
    out += ",\"noise_pubkey\":";
    append_byte_array(out, *a.noise_pubkey);
  }
  if (a.rtc_bootstrap) {
    out += ",\"rtc_bootstrap\":";
    append_json_string(out, *a.rtc_bootstrap);
  }
  if (a.rtc_addr) {
    out += ",\"rtc_addr\":";
    append_json_string(out, a.rtc_addr->to_wire_string());
  }
  if (a.rtc_stun_addr) {
    out += ",\"rtc_stun_addr\":";
    append_json_string(out, *a.rtc_stun_addr);
  }
  out += '}';
}

}  // namespace

std::string CapabilityAnnouncement::serialize() const {
  std::string out;
  write_announcement(*this, out, true);
  return out;
}

std::string CapabilityAnnouncement::signed_payload() const {
  std::string out;
  write_announcement(*this, out, false);
  return out;
}

void CapabilityAnnouncement::sign(const identity::EntityKeypair& keypair) {
  const std::string payload = signed_payload();
  signature = keypair.sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

AnnouncementVerification CapabilityAnnouncement::verify() const {
  if (!signature) return AnnouncementVerification::Unsigned;
  if (!crypto::ed25519_point_decodes(entity_id.bytes)) return AnnouncementVerification::Invalid;
  const std::string payload = signed_payload();
  auto ok = crypto::ed25519_verify_strict(
      entity_id.bytes, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
      *signature);
  return ok ? AnnouncementVerification::Verified : AnnouncementVerification::Invalid;
}

// ---- field decoders --------------------------------------------------------

namespace {

template <size_t N>
Result<std::array<uint8_t, N>, std::string> byte_array(const Json& v) {
  if (!v.is_array()) return Err(detail::invalid_type(v, "an array of length " + std::to_string(N)));
  if (v.size() != N) {
    return Err("invalid length " + std::to_string(v.size()) + ", expected an array of length " + std::to_string(N));
  }
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(ZOR_TRY(detail::read_uint(v[i], 8, "u8")));
  return out;
}

template <size_t N>
Result<std::vector<std::array<uint8_t, N>>, std::string> byte_array_list(const Json& v) {
  if (!v.is_array()) return Err(detail::invalid_type(v, "a sequence"));
  std::vector<std::array<uint8_t, N>> out;
  for (const Json& e : v) out.push_back(ZOR_TRY(byte_array<N>(e)));  // grows as read
  return out;
}

Result<std::vector<uint8_t>, std::string> hex_member(const Json& v) {
  if (!v.is_string()) return Err(detail::invalid_type(v, "a string"));
  auto bytes = hex_decode(v.get_ref<const std::string&>());
  if (!bytes) return Err(bytes.error().display());
  return std::move(*bytes);
}

}  // namespace

Result<std::optional<identity::Signature>, std::string> deserialize_signature(const Json& v) {
  if (v.is_null()) return std::optional<identity::Signature>{};
  auto bytes = ZOR_TRY(hex_member(v));
  if (bytes.size() != 64) return Err(std::string("signature must be 64 bytes"));
  identity::Signature sig{};
  std::copy(bytes.begin(), bytes.end(), sig.begin());
  return std::optional<identity::Signature>(sig);
}

Result<std::optional<SocketAddr>, std::string> deserialize_socket_addr(const Json& v) {
  if (v.is_null()) return std::optional<SocketAddr>{};
  if (!v.is_string()) return Err(detail::invalid_type(v, "socket address"));
  auto a = SocketAddr::parse(v.get_ref<const std::string&>());
  if (!a) return Err(std::string("invalid socket address syntax"));
  return std::optional<SocketAddr>(*a);
}

Result<std::vector<uint64_t>, std::string> deserialize_node_id_list(const Json& v) {
  if (!v.is_array()) return Err(detail::invalid_type(v, "a sequence"));
  std::vector<uint64_t> out;
  for (const Json& e : v) out.push_back(ZOR_TRY(detail::read_uint(e, 64, "u64")));
  return out;
}

Result<std::vector<SubnetIdBytes>, std::string> deserialize_subnet_id_list(const Json& v) {
  return byte_array_list<16>(v);
}

Result<std::vector<GroupIdBytes>, std::string> deserialize_group_id_list(const Json& v) { return byte_array_list<32>(v); }

Result<GroupIdBytes, std::string> deserialize_id32_array(const Json& v) { return byte_array<32>(v); }

// ---- reader ----------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 17> kMembers = {
    "node_id",        "entity_id",     "version",      "timestamp_ns",  "ttl_secs",   "capabilities",
    "signature",      "hop_count",     "reflex_addr",  "allowed_nodes", "allowed_subnets", "allowed_groups",
    "owner_cert",     "noise_pubkey",  "rtc_bootstrap", "rtc_addr",     "rtc_stun_addr"};

Result<std::optional<std::string>, std::string> optional_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(ZOR_TRY(detail::read_string(v)));
}

template <class T, class U>
Result<void, std::string> assign(T& dst, Result<U, std::string>&& r) {
  if (!r) return Err(std::move(r).error());
  dst = std::move(*r);
  return {};
}

// Reads member `index` (position in kMembers) into `a`.
Result<void, std::string> read_member(size_t index, const Json& v, CapabilityAnnouncement& a) {
  switch (index) {
    case 0:
      a.node_id = ZOR_TRY(detail::read_uint(v, 64, "u64"));
      return {};
    case 1: {
      auto bytes = ZOR_TRY(hex_member(v));
      if (bytes.size() != 32) return Err(std::string("entity_id must be 32 bytes"));
      std::copy(bytes.begin(), bytes.end(), a.entity_id.bytes.begin());
      return {};
    }
    case 2:
      a.version = ZOR_TRY(detail::read_uint(v, 64, "u64"));
      return {};
    case 3:
      a.timestamp_ns = ZOR_TRY(detail::read_uint(v, 64, "u64"));
      return {};
    case 4:
      a.ttl_secs = static_cast<uint32_t>(ZOR_TRY(detail::read_uint(v, 32, "u32")));
      return {};
    case 5:
      return assign(a.capabilities, capability_set_from_json(v));
    case 6:
      return assign(a.signature, deserialize_signature(v));
    case 7:
      a.hop_count = static_cast<uint8_t>(ZOR_TRY(detail::read_uint(v, 8, "u8")));
      return {};
    case 8:
      return assign(a.reflex_addr, deserialize_socket_addr(v));
    case 9:
      return assign(a.allowed_nodes, deserialize_node_id_list(v));
    case 10:
      return assign(a.allowed_subnets, deserialize_subnet_id_list(v));
    case 11:
      return assign(a.allowed_groups, deserialize_group_id_list(v));
    case 12: {
      if (v.is_null()) {
        a.owner_cert.reset();
        return {};
      }
      auto bytes = ZOR_TRY(hex_member(v));
      a.owner_cert = OwnerCert::from_bytes(bytes);
      if (!a.owner_cert) return Err(std::string("invalid wire format"));
      return {};
    }
    case 13:
      if (v.is_null()) {
        a.noise_pubkey.reset();
      } else {
        auto key = byte_array<32>(v);
        if (!key) return Err(std::move(key).error());
        a.noise_pubkey = *key;
      }
      return {};
    case 14:
      return assign(a.rtc_bootstrap, optional_text(v));
    case 15:
      return assign(a.rtc_addr, deserialize_socket_addr(v));
    case 16:
      return assign(a.rtc_stun_addr, optional_text(v));
    default:
      return {};
  }
}

std::string struct_length_error(size_t n) {
  return "invalid length " + std::to_string(n) + ", expected struct CapabilityAnnouncement with 17 elements";
}

}  // namespace

Result<CapabilityAnnouncement, std::string> CapabilityAnnouncement::from_json(const Json& value) {
  CapabilityAnnouncement a;
  if (value.is_array()) {
    if (value.size() < 6 || value.size() > kMembers.size()) return Err(struct_length_error(value.size()));
    for (size_t i = 0; i < value.size(); ++i) ZOR_TRY(read_member(i, value[i], a));
    return a;
  }
  if (!value.is_object()) return Err(detail::invalid_type(value, "struct CapabilityAnnouncement"));
  std::array<bool, kMembers.size()> seen{};
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    size_t index = kMembers.size();
    for (size_t i = 0; i < kMembers.size(); ++i) {
      if (kMembers[i] == key) {
        index = i;
        break;
      }
    }
    if (index == kMembers.size()) continue;  // unknown members are skipped
    if (seen[index]) return Err(detail::duplicate_field(key));
    seen[index] = true;
    ZOR_TRY(read_member(index, it.value(), a));
  }
  for (size_t i = 0; i < 6; ++i) {
    if (!seen[i]) return Err(detail::missing_field(kMembers[i]));
  }
  return a;
}

Result<CapabilityAnnouncement, std::string> CapabilityAnnouncement::parse(std::string_view json) {
  // Syntax, nesting depth and UTF-8 of the whole text first, so the walk
  // below only meets well-formed JSON.
  ZOR_TRY(detail::check_json_text(json));
  detail::MemberWalk w(json);
  CapabilityAnnouncement a;
  const char open = w.peek();
  if (open == '[') {
    w.take();
    size_t count = 0;
    while (w.peek() != ']') {
      if (count > 0) w.take();  // ','
      const auto ext = w.value();
      if (count < kMembers.size()) {
        auto r = read_member(count, detail::member_value(w.slice(ext)), a);
        if (!r) return Err(w.error_at(ext.first, std::move(r).error()));
      }
      ++count;
    }
    if (count < 6 || count > kMembers.size()) return Err(w.error_at(w.pos() + 1, struct_length_error(count)));
    return a;
  }
  if (open != '{') {
    const auto ext = w.value();
    return Err(w.error_at(ext.first, detail::invalid_type(detail::member_value(w.slice(ext)), "struct CapabilityAnnouncement")));
  }
  w.take();
  std::array<bool, kMembers.size()> seen{};
  bool first = true;
  while (w.peek() != '}') {
    if (!first) w.take();  // ','
    first = false;
    const auto key_ext = w.value();
    const Json key_json = detail::member_value(w.slice(key_ext));
    const std::string key = key_json.is_string() ? key_json.get<std::string>() : std::string();
    w.peek();
    w.take();  // ':'
    const auto ext = w.value();
    size_t index = kMembers.size();
    for (size_t i = 0; i < kMembers.size(); ++i) {
      if (kMembers[i] == key) {
        index = i;
        break;
      }
    }
    if (index == kMembers.size()) continue;  // unknown members are skipped
    if (seen[index]) return Err(w.error_at(key_ext.first, detail::duplicate_field(key)));
    seen[index] = true;
    auto r = read_member(index, detail::member_value(w.slice(ext)), a);
    if (!r) return Err(w.error_at(ext.first, std::move(r).error()));
  }
  for (size_t i = 0; i < 6; ++i) {
    if (!seen[i]) return Err(w.error_at(w.pos() + 1, detail::missing_field(kMembers[i])));
  }
  return a;
}

}  // namespace zor::capability
