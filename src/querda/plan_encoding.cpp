#include "querda/plan_encoding.h"

#include "base/compact.h"

namespace zor::querda {

namespace {

void key_mode(CompactWriter& w, const JoinKeyMode& m) {
  w.write_tag(static_cast<uint32_t>(m.kind));
  if (m.kind == JoinKeyMode::Kind::Field) w.write_str(m.path);
}

void group_by(CompactWriter& w, const std::optional<JoinKeyMode>& g) {
  w.write_option(g, [](CompactWriter& cw, const JoinKeyMode& m) { key_mode(cw, m); });
}

struct Encoder {
  CompactWriter& w;
  std::vector<uint8_t>& out;

  void node(const OperatorNode& n) {
    w.write_tag(static_cast<uint32_t>(n.op.index()));
    std::visit(*this, n.op);
    w.write_len(n.target_nodes.size());
    for (uint64_t t : n.target_nodes) w.write_u64(t);
    w.write_u64(n.cost.bandwidth_bytes);
    w.write_u64(n.cost.latency_ms);
  }
  void operator()(const AtRead& o) {
    w.write_u64(o.origin);
    w.write_u64(o.seq);
  }
  void operator()(const BetweenRead& o) {
    w.write_u64(o.origin);
    w.write_u64(o.start);
    w.write_u64(o.end);
  }
  void operator()(const LatestRead& o) { w.write_u64(o.origin); }
  void operator()(const Filter& o) {
    node(*o.input);
    capability::append_compact(out, o.predicate);
  }
  void operator()(const LineageEmit& o) {
    w.write_u64(o.origin);
    w.write_tag(static_cast<uint32_t>(o.direction));
    w.write_len(o.entries.size());
    for (const LineageEntry& e : o.entries) {
      w.write_u64(e.origin);
      w.write_u32(e.depth);
      w.write_option(e.tip_seq, [](CompactWriter& cw, uint64_t s) { cw.write_u64(s); });
    }
  }
  void operator()(const AggregateCount& o) {
    node(*o.input);
    group_by(w, o.group_by);
  }
  void operator()(const AggregateNumeric& o) {
    node(*o.input);
    group_by(w, o.group_by);
    w.write_str(o.field_path);
    w.write_tag(static_cast<uint32_t>(o.kind));
  }
  void operator()(const AggregateReduction& o) {
    node(*o.input);
    group_by(w, o.group_by);
    w.write_str(o.field_path);
    w.write_tag(static_cast<uint32_t>(o.kind.kind));
    if (o.kind.kind == ReductionKind::Kind::Percentile) w.write_f64(o.kind.p);
  }
  void operator()(const AggregateDistinct& o) {
    node(*o.input);
    group_by(w, o.group_by);
    w.write_str(o.field_path);
  }
  void operator()(const Window& o) {
    node(*o.input);
    w.write_tag(0);  // TumblingSeq, the only window kind
    w.write_u64(o.size);
  }
  void operator()(const HashJoin& o) {
    node(*o.left);
    node(*o.right);
    key_mode(w, o.key_mode);
    w.write_tag(static_cast<uint32_t>(o.kind));
    w.write_tag(static_cast<uint32_t>(o.strategy));
    w.write_u64(o.watermark.secs);
    w.write_u32(o.watermark.nanos);
  }
  void operator()(const NotYetImplemented& o) {
    w.write_str(o.detail);
    w.write_option_tag(o.input != nullptr);
    if (o.input) node(*o.input);
  }
};

}  // namespace

void encode_plan(const OperatorNode& n, std::vector<uint8_t>& out) {
  CompactWriter w(out);
  Encoder e{w, out};
  e.node(n);
}

}  // namespace zor::querda
