// Signed fold envelopes: capability (kind 1), reservation (kind 3) and island
// (kind 4) records spread through the mesh and merged into per-kind folds.
// Before an envelope may touch a fold it is decoded, its signature checked
// against the publishing entity, and its node id tied to that entity: a node
// speaks only for the node id its own key derives to.
//
// Envelope, compact record encoding, in this order:
//   kind u16 varint | header 1 u64 | node id u64 | sequence u64 |
//   published at u64 (Unix µs) | optional u32 (tag byte 0/1, then varint) |
//   flags byte | payload record | signature (length-prefixed, 64 bytes)
// The signed bytes are the same encoding of every field but the signature,
// rebuilt from the decoded fields (never the bytes as received: the decoder
// accepts non-minimal varints).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/compact.h"
#include "base/error.h"
#include "identity/entity.h"

namespace zor::identity {

inline constexpr uint16_t kFoldKindCapability = 1;
inline constexpr uint16_t kFoldKindReservation = 3;
inline constexpr uint16_t kFoldKindIsland = 4;

struct FoldIngestError {
  enum class Kind : uint8_t {
    WireDecode,            // 0
    SignatureLength,       // 1
    PlaceholderSignature,  // 2
    SignatureInvalid,      // 3
    PublisherKeyInvalid,   // 4
    NodeIdMismatch,        // 5
    KindMismatch,          // 6
    ApplyRejected,         // 7
  };
  Kind kind = Kind::WireDecode;
  std::string reason;  // WireDecode: the decoder's reason; ApplyRejected: the fold's
  uint64_t found = 0;     // SignatureLength: length; NodeIdMismatch: envelope node id; KindMismatch: envelope kind
  uint64_t expected = 0;  // SignatureLength: 64; NodeIdMismatch: derived node id; KindMismatch: handler kind

  std::string display() const;
  friend bool operator==(const FoldIngestError&, const FoldIngestError&) = default;
};

// The fields of an envelope other than its payload and signature. Header 1,
// the optional value and the flags belong to the fold layer and are carried
// unchanged (reservation envelopes hold 0, absent and 0).
struct FoldEnvelopeHeader {
  uint16_t kind = 0;
  uint64_t header1 = 0;
  uint64_t node_id = 0;
  uint64_t sequence = 0;
  uint64_t published_at = 0;  // Unix microseconds
  std::optional<uint32_t> optional_value;
  uint8_t flags = 0;

  friend bool operator==(const FoldEnvelopeHeader&, const FoldEnvelopeHeader&) = default;
};

template <class Payload>
struct FoldEnvelope {
  FoldEnvelopeHeader header;
  Payload payload;
  std::vector<uint8_t> signature;
};

// Reservation record (kind 3): a u64, then an optional pair whose tag byte
// (1 or 2) tells which of two variants it is.
struct ReservationRecord {
  struct Pair {
    uint8_t variant = 1;  // 1 or 2
    uint64_t first = 0;
    uint64_t second = 0;
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  uint64_t first = 0;
  std::optional<Pair> pair;

  friend bool operator==(const ReservationRecord&, const ReservationRecord&) = default;
};

// Island record (kind 4).
struct IslandRecord {
  uint64_t first = 0;
  std::vector<uint32_t> numbers;
  uint64_t second = 0;
  std::vector<std::string> texts;
  uint32_t fixed_word = 0;  // written as 4 raw little-endian bytes
  uint32_t last = 0;

  friend bool operator==(const IslandRecord&, const IslandRecord&) = default;
};

// A payload codec names the record's kind and encoding:
//   using Payload; static constexpr uint16_t kKind;
//   static void encode(const Payload&, CompactWriter&);
//   static Result<Payload, CompactError> decode(CompactReader&);
struct ReservationCodec {
  using Payload = ReservationRecord;
  static constexpr uint16_t kKind = kFoldKindReservation;
  static void encode(const ReservationRecord& r, CompactWriter& w);
  static Result<ReservationRecord, CompactError> decode(CompactReader& r);
};
struct IslandCodec {
  using Payload = IslandRecord;
  static constexpr uint16_t kKind = kFoldKindIsland;
  static void encode(const IslandRecord& r, CompactWriter& w);
  static Result<IslandRecord, CompactError> decode(CompactReader& r);
};

void encode_fold_header(const FoldEnvelopeHeader& h, CompactWriter& w);
Result<FoldEnvelopeHeader, CompactError> decode_fold_header(CompactReader& r);

// The payload records a node knows, by kind. The payload of an envelope is
// decoded by the envelope's own kind (an unknown kind is a decode failure),
// so an envelope of one kind handed to another kind's handler still decodes
// and is refused by the kind check.
template <class... Codecs>
struct FoldPayloadSet {
  using Payload = std::variant<typename Codecs::Payload...>;

  static Result<Payload, CompactError> decode(uint16_t kind, CompactReader& r) {
    std::optional<Result<Payload, CompactError>> out;
    (try_decode<Codecs>(kind, r, out) || ...);
    if (!out) return Err(CompactError::unknown_variant(kind));
    return std::move(*out);
  }
  static void encode(const Payload& p, CompactWriter& w) {
    std::visit([&](const auto& rec) { codec_for<std::decay_t<decltype(rec)>, Codecs...>::encode(rec, w); }, p);
  }

 private:
  template <class C>
  static bool try_decode(uint16_t kind, CompactReader& r, std::optional<Result<Payload, CompactError>>& out) {
    if (kind != C::kKind) return false;
    auto rec = C::decode(r);
    if (!rec) {
      out.emplace(Err(rec.error()));
    } else {
      out.emplace(Payload(std::in_place_type<typename C::Payload>, std::move(*rec)));
    }
    return true;
  }
  template <class P, class C, class... Rest>
  struct codec_for_impl {
    using type = std::conditional_t<std::is_same_v<P, typename C::Payload>, C, typename codec_for_impl<P, Rest...>::type>;
  };
  template <class P, class C>
  struct codec_for_impl<P, C> {
    using type = C;
  };
  template <class P, class... Cs>
  using codec_for = typename codec_for_impl<P, Cs...>::type;
};

// The payloads this layer defines; the capability fold adds its codec
// (kind 1) to the set it instantiates.
using CoreFoldPayloads = FoldPayloadSet<ReservationCodec, IslandCodec>;

// Appends the signed bytes of an envelope (all fields but the signature) to
// `out`; bytes already in `out` stay in front.
template <class Codec>
std::vector<uint8_t>& append_fold_signed_bytes(const FoldEnvelopeHeader& h, const typename Codec::Payload& p,
                                               std::vector<uint8_t>& out) {
  CompactWriter w(out);
  encode_fold_header(h, w);
  Codec::encode(p, w);
  return out;
}

// The publishing side: the signed bytes followed by the signature as a
// length-prefixed byte string.
template <class Codec>
std::vector<uint8_t> encode_signed_fold_envelope(const FoldEnvelopeHeader& h, const typename Codec::Payload& p,
                                                 const EntityKeypair& publisher) {
  std::vector<uint8_t> out;
  append_fold_signed_bytes<Codec>(h, p, out);
  const Signature sig = publisher.sign(out);
  CompactWriter(out).write_bytes(sig);
  return out;
}

// Decodes an envelope whose payload is one of `Set`'s records.
template <class Set>
Result<FoldEnvelope<typename Set::Payload>, CompactError> decode_fold_envelope(std::span<const uint8_t> bytes) {
  CompactReader r(bytes);
  FoldEnvelope<typename Set::Payload> env;
  env.header = ZOR_TRY(decode_fold_header(r));
  env.payload = ZOR_TRY(Set::decode(env.header.kind, r));
  auto sig = ZOR_TRY(r.read_bytes());
  env.signature.assign(sig.begin(), sig.end());
  return env;
}

// Steps 2 to 6 of ingest, shared by every kind: signature length, the
// all-zero placeholder, the signature over the re-encoded fields, the node id
// derived from the publisher, the kind. `signed_bytes` is the re-encoding.
Result<void, FoldIngestError> check_fold_envelope(const FoldEnvelopeHeader& header,
                                                  std::span<const uint8_t> signature,
                                                  std::span<const uint8_t> signed_bytes, const EntityId& publisher,
                                                  uint16_t expected_kind);

// Decodes and checks an envelope for a handler of kind `expected_kind`.
template <class Set>
Result<FoldEnvelope<typename Set::Payload>, FoldIngestError> verify_fold_envelope(std::span<const uint8_t> bytes,
                                                                                 const EntityId& publisher,
                                                                                 uint16_t expected_kind) {
  auto env = decode_fold_envelope<Set>(bytes);
  if (!env) return Err(FoldIngestError{FoldIngestError::Kind::WireDecode, env.error().display()});
  std::vector<uint8_t> signed_bytes;
  {
    CompactWriter w(signed_bytes);
    encode_fold_header(env->header, w);
    Set::encode(env->payload, w);
  }
  ZOR_TRY(check_fold_envelope(env->header, env->signature, signed_bytes, publisher, expected_kind));
  return std::move(*env);
}

struct FoldHandlerStats {
  std::string_view name_prefix;
  uint16_t kind = 0;
  uint64_t applied = 0;   // envelopes that reached the fold and were accepted
  uint64_t refused = 0;   // envelopes refused by a check or by the fold
};

// One handler per fold kind, shared by the receive path.
class FoldHandler {
 public:
  virtual ~FoldHandler() = default;
  virtual uint16_t kind() const = 0;
  // The fold's status byte, or why the envelope was refused.
  virtual Result<uint8_t, FoldIngestError> ingest(std::span<const uint8_t> envelope, const EntityId& publisher) = 0;
  // None when the handler keeps no statistics.
  virtual std::optional<FoldHandlerStats> stats() const = 0;
};

// The handler of one fold kind (`Codec::kKind`) over the payload set the node
// knows, with an apply step into the fold (which takes its own locks). The
// apply step runs only after every check passed; its rejection text becomes
// ApplyRejected.
template <class Set, class Codec>
class VerifiedFoldHandler final : public FoldHandler {
 public:
  using Apply = std::function<Result<uint8_t, std::string>(const FoldEnvelopeHeader&, const typename Codec::Payload&)>;

  VerifiedFoldHandler(std::string_view name_prefix, Apply apply)
      : name_prefix_(name_prefix), apply_(std::move(apply)) {}

  uint16_t kind() const override { return Codec::kKind; }

  Result<uint8_t, FoldIngestError> ingest(std::span<const uint8_t> envelope, const EntityId& publisher) override {
    auto env = verify_fold_envelope<Set>(envelope, publisher, Codec::kKind);
    if (!env) return refuse(std::move(env).error());
    // The kind check passed and the payload was decoded by that kind.
    auto status = apply_(env->header, std::get<typename Codec::Payload>(env->payload));
    if (!status) return refuse(FoldIngestError{FoldIngestError::Kind::ApplyRejected, std::move(status).error()});
    applied_.fetch_add(1, std::memory_order_relaxed);
    return *status;
  }

  std::optional<FoldHandlerStats> stats() const override {
    return FoldHandlerStats{name_prefix_, Codec::kKind, applied_.load(std::memory_order_relaxed),
                            refused_.load(std::memory_order_relaxed)};
  }

 private:
  Result<uint8_t, FoldIngestError> refuse(FoldIngestError e) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return Err(std::move(e));
  }

  std::string_view name_prefix_;
  Apply apply_;
  std::atomic<uint64_t> applied_{0};
  std::atomic<uint64_t> refused_{0};
};

inline constexpr std::string_view kCapabilityFoldPrefix = "fold:cap:";
inline constexpr std::string_view kReservationFoldPrefix = "fold:res:";
inline constexpr std::string_view kIslandFoldPrefix = "fold:island:";

}  // namespace zor::identity
