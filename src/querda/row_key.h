// How the operators relate rows to each other and read numbers out of them,
// and the two sentinel payloads that aggregates and joins put into rows.
//
// Key bytes of a row (`row_key`): Origin and Seq their 8 bytes little-endian,
// OriginSeq both (origin first); Field "origin", "seq" and "origin,seq" the
// same raw bytes; any other Field path the UTF-8 of the canonical JSON of
// the value at that path (so 5, 5.0 and "5" are three different keys, and
// objects match whatever their member order).
//
// Payload bytes (compact record encoding), an external interface:
//   JoinedRowPayload     left, right: each 0, or 1 then origin, seq,
//                        payload length (varints) and the payload bytes
//   AggregateRowPayload  group: 0, or 1 then the form (0 origin, 1 seq,
//                        2 both) and its varints; value: its index, then a
//                        varint (Count, DistinctCount), 8 float bytes (Sum),
//                        or 0 / 1 + 8 float bytes (Avg, Min, Max, Percentile)
//   e.g. a count of 3 without a group: 00 00 03.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "querda/error.h"
#include "querda/plan.h"

namespace zor::querda {

std::optional<std::string> row_key(const ResultRow& row, const JoinKeyMode& mode);

// "seq": decimal; "origin": 16 lower-case hex digits; any other name: the
// canonical JSON of the value at that dotted path of the payload.
std::optional<std::string> canonical_projection(const ResultRow& row, std::string_view name);
// "seq" / "origin": the field as a double; any other name: the JSON number
// at that path (true 1.0, false 0.0), nothing for anything else.
std::optional<double> extract_numeric(const ResultRow& row, std::string_view name);

// A field path read many times: split once.
class FieldPath {
 public:
  explicit FieldPath(std::string_view name);
  std::optional<std::string> projection(const ResultRow& row) const;
  std::optional<double> numeric(const ResultRow& row) const;

 private:
  enum class Intrinsic : uint8_t { None, Origin, Seq } intrinsic_ = Intrinsic::None;
  std::vector<std::string> segments_;
};

struct GroupKey {
  enum class Form : uint8_t { Origin = 0, Seq = 1, OriginSeq = 2 };
  Form form = Form::Origin;
  uint64_t origin = 0;
  uint64_t seq = 0;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// Defined for Origin, Seq and OriginSeq; nothing for Field (grouping by a
// payload path has no group identifier, and the operators refuse it).
std::optional<GroupKey> group_key_for(const ResultRow& row, const JoinKeyMode& mode);

struct AggregateValue {
  enum class Kind : uint8_t { Count = 0, Sum = 1, Avg = 2, Min = 3, Max = 4, DistinctCount = 5, Percentile = 6 };
  Kind kind = Kind::Count;
  uint64_t count = 0;             // Count, DistinctCount
  std::optional<double> number;   // Sum (always present), Avg, Min, Max, Percentile
};

struct AggregateRowPayload {
  std::optional<GroupKey> group;
  AggregateValue value;
};

struct JoinedRowPayload {
  std::optional<ResultRow> left;
  std::optional<ResultRow> right;
};

// Sentinel rows: origin 0, seq 0, the encoded record as payload.
ResultRow encode_joined_row(const ResultRow* left, const ResultRow* right);
ResultRow encode_aggregate_row(const std::optional<GroupKey>& group, const AggregateValue& value);

// Readers of the two payloads (for tests and hosts).
Result<JoinedRowPayload, std::string> decode_joined_row(std::span<const uint8_t> payload);
Result<AggregateRowPayload, std::string> decode_aggregate_row(std::span<const uint8_t> payload);

// A plan asking to group by a payload path is refused with this planner
// error: "group_by Field(\"{path}\") has no group key; group by origin, seq or origin,seq".
QuerdaQueryError field_group_refused(const JoinKeyMode& mode);

}  // namespace zor::querda
