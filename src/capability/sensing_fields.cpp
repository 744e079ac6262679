#include "capability/sensing_fields.h"

#include <algorithm>

namespace zor::capability {

namespace {
using K = CompactError::Kind;

bool take_field(size_t& fields_left) {
  if (fields_left == 0) return false;
  --fields_left;
  return true;
}
}  // namespace

Result<std::optional<SensingScope>, CompactError> decode_sensing_scope(CompactReader& r, size_t& fields_left) {
  if (!take_field(fields_left)) return std::optional<SensingScope>{};
  SensingScope s;
  const uint32_t tag = ZOR_TRY(r.read_tag());
  switch (tag) {
    case 0:
      break;
    case 1:
      s.node = ZOR_TRY(r.read_u64());
      break;
    case 2: {
      const uint64_t n = ZOR_TRY(r.read_len());
      // Every node id takes at least one byte.
      if (n > r.remaining()) return Err(CompactError::of(K::UnexpectedEnd));
      s.nodes.reserve(std::min<uint64_t>(n, kScopeNodePrealloc));
      for (uint64_t i = 0; i < n; ++i) s.nodes.push_back(ZOR_TRY(r.read_u64()));
      break;
    }
    case 3: {
      const uint64_t n = ZOR_TRY(r.read_len());
      if (n != 32) return Err(CompactError::of(K::LengthMismatch, n, 32));
      s.id = ZOR_TRY(r.read_array<32>());
      break;
    }
    case 4: {
      const uint64_t n = ZOR_TRY(r.read_len());
      // Every pair takes at least two bytes (two empty texts).
      if (n > r.remaining() / 2) return Err(CompactError::of(K::UnexpectedEnd));
      s.pairs.reserve(std::min<uint64_t>(n, kScopePairPrealloc));
      for (uint64_t i = 0; i < n; ++i) {
        std::string a = ZOR_TRY(r.read_string());
        std::string b = ZOR_TRY(r.read_string());
        s.pairs.emplace_back(std::move(a), std::move(b));
      }
      break;
    }
    default:
      return Err(CompactError::unknown_variant(tag));
  }
  s.kind = static_cast<SensingScope::Kind>(tag);
  return std::optional<SensingScope>(std::move(s));
}

namespace {
Result<std::optional<ChoiceValue>, CompactError> decode_choice(CompactReader& r, size_t& fields_left, uint32_t max_tag,
                                                               bool (*carries)(uint32_t)) {
  if (!take_field(fields_left)) return std::optional<ChoiceValue>{};
  ChoiceValue c;
  c.tag = ZOR_TRY(r.read_tag());
  if (c.tag > max_tag) return Err(CompactError::unknown_variant(c.tag));
  if (carries(c.tag)) c.value = ZOR_TRY(r.read_u16());
  return std::optional<ChoiceValue>(c);
}
}  // namespace

Result<std::optional<ChoiceValue>, CompactError> decode_four_way_choice(CompactReader& r, size_t& fields_left) {
  return decode_choice(r, fields_left, 3, [](uint32_t t) { return t == 1 || t == 3; });
}

Result<std::optional<ChoiceValue>, CompactError> decode_six_way_choice(CompactReader& r, size_t& fields_left) {
  return decode_choice(r, fields_left, 5, [](uint32_t t) { return t == 1; });
}

Result<std::optional<OwnerCert>, CompactError> decode_owner_cert_field(CompactReader& r, size_t& fields_left) {
  if (!take_field(fields_left)) return std::optional<OwnerCert>{};
  auto bytes = ZOR_TRY(r.read_bytes());
  if (bytes.size() != OwnerCert::kWireSize) {
    return Err(CompactError::of(K::LengthMismatch, bytes.size(), OwnerCert::kWireSize));
  }
  return OwnerCert::from_bytes(bytes);
}

void encode_sensing_scope(const SensingScope& s, CompactWriter& w) {
  w.write_tag(static_cast<uint32_t>(s.kind));
  switch (s.kind) {
    case SensingScope::Kind::Everywhere:
      break;
    case SensingScope::Kind::Node:
      w.write_u64(s.node);
      break;
    case SensingScope::Kind::Nodes:
      w.write_list(s.nodes, [](CompactWriter& w2, uint64_t n) { w2.write_u64(n); });
      break;
    case SensingScope::Kind::Id32:
      w.write_bytes(s.id);
      break;
    case SensingScope::Kind::Pairs:
      w.write_len(s.pairs.size());
      for (const auto& [a, b] : s.pairs) {
        w.write_str(a);
        w.write_str(b);
      }
      break;
  }
}

}  // namespace zor::capability
