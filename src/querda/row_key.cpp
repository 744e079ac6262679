#include "querda/row_key.h"

#include <cstdio>

#include "base/compact.h"
#include "base/endian.h"
#include "querda/row_json.h"

namespace zor::querda {

namespace {

void put_le64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(buf, 16);
}

// The three modes a Field name may stand for.
std::optional<JoinKeyMode::Kind> intrinsic_mode(const JoinKeyMode& mode) {
  if (mode.kind != JoinKeyMode::Kind::Field) return mode.kind;
  if (mode.path == "origin") return JoinKeyMode::Kind::Origin;
  if (mode.path == "seq") return JoinKeyMode::Kind::Seq;
  if (mode.path == "origin,seq") return JoinKeyMode::Kind::OriginSeq;
  return std::nullopt;
}

}  // namespace

FieldPath::FieldPath(std::string_view name) {
  if (name == "origin") {
    intrinsic_ = Intrinsic::Origin;
  } else if (name == "seq") {
    intrinsic_ = Intrinsic::Seq;
  } else {
    segments_ = split_path(name);
  }
}

std::optional<std::string> FieldPath::projection(const ResultRow& row) const {
  switch (intrinsic_) {
    case Intrinsic::Origin: return hex16(row.origin);
    case Intrinsic::Seq: return std::to_string(row.seq);
    case Intrinsic::None: break;
  }
  const auto v = find_path(row.payload.view(), segments_);
  if (!v) return std::nullopt;
  return canonical_json(*v);
}

std::optional<double> FieldPath::numeric(const ResultRow& row) const {
  switch (intrinsic_) {
    case Intrinsic::Origin: return static_cast<double>(row.origin);
    case Intrinsic::Seq: return static_cast<double>(row.seq);
    case Intrinsic::None: break;
  }
  const auto v = find_path(row.payload.view(), segments_);
  if (!v) return std::nullopt;
  switch (v->type) {
    case JsonValue::Type::Number: return number_value(v->raw);
    case JsonValue::Type::True: return 1.0;
    case JsonValue::Type::False: return 0.0;
    default: return std::nullopt;
  }
}

std::optional<std::string> canonical_projection(const ResultRow& row, std::string_view name) {
  return FieldPath(name).projection(row);
}

std::optional<double> extract_numeric(const ResultRow& row, std::string_view name) {
  return FieldPath(name).numeric(row);
}

std::optional<std::string> row_key(const ResultRow& row, const JoinKeyMode& mode) {
  const auto m = intrinsic_mode(mode);
  if (!m) return canonical_projection(row, mode.path);
  std::string key;
  switch (*m) {
    case JoinKeyMode::Kind::Origin: put_le64(key, row.origin); break;
    case JoinKeyMode::Kind::Seq: put_le64(key, row.seq); break;
    default:
      put_le64(key, row.origin);
      put_le64(key, row.seq);
      break;
  }
  return key;
}

std::optional<GroupKey> group_key_for(const ResultRow& row, const JoinKeyMode& mode) {
  switch (mode.kind) {
    case JoinKeyMode::Kind::Origin: return GroupKey{GroupKey::Form::Origin, row.origin, 0};
    case JoinKeyMode::Kind::Seq: return GroupKey{GroupKey::Form::Seq, 0, row.seq};
    case JoinKeyMode::Kind::OriginSeq: return GroupKey{GroupKey::Form::OriginSeq, row.origin, row.seq};
    case JoinKeyMode::Kind::Field: break;
  }
  return std::nullopt;
}

QuerdaQueryError field_group_refused(const JoinKeyMode& mode) {
  return QuerdaQueryError::planner("group_by Field(\"" + mode.path +
                                   "\") has no group key; group by origin, seq or origin,seq");
}

namespace {

void write_side(CompactWriter& w, const ResultRow* r) {
  w.write_option_tag(r != nullptr);
  if (r == nullptr) return;
  w.write_u64(r->origin);
  w.write_u64(r->seq);
  w.write_bytes(r->payload.span());
}

}  // namespace

ResultRow encode_joined_row(const ResultRow* left, const ResultRow* right) {
  std::vector<uint8_t> out;
  out.reserve(2 + (left ? left->payload.size() + 24 : 0) + (right ? right->payload.size() + 24 : 0));
  CompactWriter w(out);
  write_side(w, left);
  write_side(w, right);
  return ResultRow{0, 0, Bytes::from_vector(std::move(out))};
}

ResultRow encode_aggregate_row(const std::optional<GroupKey>& group, const AggregateValue& value) {
  std::vector<uint8_t> out;
  CompactWriter w(out);
  w.write_option_tag(group.has_value());
  if (group) {
    w.write_tag(static_cast<uint32_t>(group->form));
    switch (group->form) {
      case GroupKey::Form::Origin: w.write_u64(group->origin); break;
      case GroupKey::Form::Seq: w.write_u64(group->seq); break;
      case GroupKey::Form::OriginSeq:
        w.write_u64(group->origin);
        w.write_u64(group->seq);
        break;
    }
  }
  w.write_tag(static_cast<uint32_t>(value.kind));
  switch (value.kind) {
    case AggregateValue::Kind::Count:
    case AggregateValue::Kind::DistinctCount: w.write_u64(value.count); break;
    case AggregateValue::Kind::Sum: w.write_f64(value.number.value_or(0.0)); break;
    default:
      w.write_option(value.number, [](CompactWriter& cw, double d) { cw.write_f64(d); });
      break;
  }
  return ResultRow{0, 0, Bytes::from_vector(std::move(out))};
}

namespace {

Result<std::optional<ResultRow>, CompactError> read_side(CompactReader& r) {
  const bool present = ZOR_TRY(r.read_option_tag());
  if (!present) return std::optional<ResultRow>();
  ResultRow row;
  row.origin = ZOR_TRY(r.read_u64());
  row.seq = ZOR_TRY(r.read_u64());
  row.payload = Bytes::copy_from(ZOR_TRY(r.read_bytes()));
  return std::optional<ResultRow>(std::move(row));
}

template <class T>
Result<T, std::string> text_error(Result<T, CompactError> r) {
  if (!r) return Err(r.error().display());
  return std::move(*r);
}

Result<JoinedRowPayload, CompactError> decode_joined(std::span<const uint8_t> payload) {
  CompactReader r(payload);
  JoinedRowPayload j;
  j.left = ZOR_TRY(read_side(r));
  j.right = ZOR_TRY(read_side(r));
  ZOR_TRY(r.finish());
  return j;
}

Result<AggregateRowPayload, CompactError> decode_aggregate(std::span<const uint8_t> payload) {
  CompactReader r(payload);
  AggregateRowPayload a;
  if (ZOR_TRY(r.read_option_tag())) {
    GroupKey g;
    const uint32_t form = ZOR_TRY(r.read_tag());
    if (form > 2) return Err(CompactError::unknown_variant(form));
    g.form = static_cast<GroupKey::Form>(form);
    if (g.form != GroupKey::Form::Seq) g.origin = ZOR_TRY(r.read_u64());
    if (g.form != GroupKey::Form::Origin) g.seq = ZOR_TRY(r.read_u64());
    a.group = g;
  }
  const uint32_t kind = ZOR_TRY(r.read_tag());
  if (kind > 6) return Err(CompactError::unknown_variant(kind));
  a.value.kind = static_cast<AggregateValue::Kind>(kind);
  switch (a.value.kind) {
    case AggregateValue::Kind::Count:
    case AggregateValue::Kind::DistinctCount: a.value.count = ZOR_TRY(r.read_u64()); break;
    case AggregateValue::Kind::Sum: a.value.number = ZOR_TRY(r.read_f64()); break;
    default:
      if (ZOR_TRY(r.read_option_tag())) a.value.number = ZOR_TRY(r.read_f64());
      break;
  }
  ZOR_TRY(r.finish());
  return a;
}

}  // namespace

Result<JoinedRowPayload, std::string> decode_joined_row(std::span<const uint8_t> payload) {
  return text_error(decode_joined(payload));
}

Result<AggregateRowPayload, std::string> decode_aggregate_row(std::span<const uint8_t> payload) {
  return text_error(decode_aggregate(payload));
}

}  // namespace zor::querda
