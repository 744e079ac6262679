// The request and reply records of the aggregator's two typed services,
// "fold.query" and "aggregator.registry", in the compact record form both
// ends bind to: fields in order with nothing between them; u16/u32/u64 as
// varints; one-byte fields raw; texts and lists length-prefixed; optionals
// behind a 0/1 byte; enumerations behind their variant index as a varint
// (at most 32 bits). An index the record does not have is a decoding
// failure.
#pragma once

#include "base/compact.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zor::rpc {

inline constexpr std::string_view kFoldQueryService = "fold.query";
inline constexpr std::string_view kRegistryService = "aggregator.registry";

// ---- "fold.query" ----

enum class FoldQueryOp : std::uint8_t {
    QueryLatest = 0,   // the latest summaries; the client may cache the answer
    SummarizeNow = 1,  // a fresh summary; never cached
};

struct FoldQueryRequest {
    std::uint16_t kind = 0;
    FoldQueryOp op = FoldQueryOp::QueryLatest;

    void encode(CompactWriter& w) const;
    static Result<FoldQueryRequest, CompactError> decode(CompactReader& r);
    friend bool operator==(const FoldQueryRequest&, const FoldQueryRequest&) = default;
};

struct FoldBucket {
    std::string name;
    std::uint64_t count = 0;
    friend bool operator==(const FoldBucket&, const FoldBucket&) = default;
};

struct FoldSummary {
    std::uint32_t source_subnet = 0;
    std::uint16_t fold_kind = 0;
    std::uint64_t generation = 0;
    std::vector<FoldBucket> buckets;
    friend bool operator==(const FoldSummary&, const FoldSummary&) = default;
};

struct FoldQueryAnswer {  // index 0
    std::uint16_t kind = 0;
    std::vector<FoldSummary> summaries;
    friend bool operator==(const FoldQueryAnswer&, const FoldQueryAnswer&) = default;
};
struct FoldUnknownKind {  // refusal 0
    std::uint16_t kind = 0;
    friend bool operator==(const FoldUnknownKind&, const FoldUnknownKind&) = default;
};
struct FoldRequestUndecodable {  // refusal 1
    std::string message;
    friend bool operator==(const FoldRequestUndecodable&, const FoldRequestUndecodable&) = default;
};
using FoldQueryRefusal = std::variant<FoldUnknownKind, FoldRequestUndecodable>;  // index 1

struct FoldQueryReply {
    std::variant<FoldQueryAnswer, FoldQueryRefusal> value;

    void encode(CompactWriter& w) const;
    static Result<FoldQueryReply, CompactError> decode(CompactReader& r);
    friend bool operator==(const FoldQueryReply&, const FoldQueryReply&) = default;
};

// ---- "aggregator.registry" ----

struct RegistryList {};  // 0
struct RegistrySpawn {   // 1
    std::string template_name;
    std::string group_name;
    std::uint8_t replica_count = 0;
    friend bool operator==(const RegistrySpawn&, const RegistrySpawn&) = default;
};
struct RegistryUnregister {  // 2
    std::string group_name;
    friend bool operator==(const RegistryUnregister&, const RegistryUnregister&) = default;
};
// 3: the same fields as Spawn; no client operation sends it.
struct RegistryKind3 {
    std::string first;
    std::string second;
    std::uint8_t count = 0;
    friend bool operator==(const RegistryKind3&, const RegistryKind3&) = default;
};
inline bool operator==(const RegistryList&, const RegistryList&) { return true; }

struct RegistryRequest {
    std::variant<RegistryList, RegistrySpawn, RegistryUnregister, RegistryKind3> value;

    void encode(CompactWriter& w) const;
    static Result<RegistryRequest, CompactError> decode(CompactReader& r);
    friend bool operator==(const RegistryRequest&, const RegistryRequest&) = default;
};

struct RegistryReplicaSummary {
    std::uint64_t generation = 0;
    bool healthy = false;
    std::optional<std::string> diagnostic;
    std::optional<std::uint64_t> placement_node_id;
    friend bool operator==(const RegistryReplicaSummary&, const RegistryReplicaSummary&) = default;
};

struct RegistryGroupSummary {
    std::string name;
    std::array<std::uint8_t, 8> group_seed_fingerprint{};
    std::uint32_t source_subnet = 0;
    std::vector<std::uint16_t> fold_kinds;
    std::vector<RegistryReplicaSummary> replicas;
    friend bool operator==(const RegistryGroupSummary&, const RegistryGroupSummary&) = default;
};

// The registry's refusal: its index, with a text for the indices that carry one.
struct RegistryError {
    enum class Kind : std::uint8_t {
        RequestUndecodable = 0,
        UnknownTemplate = 1,
        DuplicateGroupName = 2,
        SpawnRejected = 3,
        SpawnNotSupported = 4,  // no text
        UnknownGroup = 5,
        ScaleRejected = 6,
        ScaleNotSupported = 7,  // no text
        NotOperator = 8,        // no text
    };
    Kind kind = Kind::RequestUndecodable;
    std::string text;
    static bool carries_text(Kind k);
    friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

struct RegistryListed {  // 0
    std::vector<RegistryGroupSummary> groups;
    friend bool operator==(const RegistryListed&, const RegistryListed&) = default;
};
struct RegistrySpawned {  // 1
    RegistryGroupSummary group;
    friend bool operator==(const RegistrySpawned&, const RegistrySpawned&) = default;
};
struct RegistryUnregistered {  // 2: whether a group was found and removed
    bool removed = false;
    friend bool operator==(const RegistryUnregistered&, const RegistryUnregistered&) = default;
};
struct RegistryKind3Done {  // 3
    RegistryGroupSummary group;
    friend bool operator==(const RegistryKind3Done&, const RegistryKind3Done&) = default;
};

struct RegistryReply {
    std::variant<RegistryListed, RegistrySpawned, RegistryUnregistered, RegistryKind3Done, RegistryError> value;

    void encode(CompactWriter& w) const;
    static Result<RegistryReply, CompactError> decode(CompactReader& r);
    friend bool operator==(const RegistryReply&, const RegistryReply&) = default;
};

}  // namespace zor::rpc
