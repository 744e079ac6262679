#include "rpc/client/aggregator_records.h"

namespace zor::rpc {

namespace {

using E = CompactError;

// A list's count, refused when it names more elements than bytes remain
// (every element takes at least one), so nothing is reserved by a count
// read off the wire.
Result<std::uint64_t, E> read_count(CompactReader& r) {
    const std::uint64_t n = ZOR_TRY(r.read_len());
    if (n > r.remaining()) return Err(E::of(E::Kind::UnexpectedEnd));
    return n;
}

template <class T, class F>
Result<std::vector<T>, E> read_vec(CompactReader& r, F&& element) {
    const std::uint64_t n = ZOR_TRY(read_count(r));
    std::vector<T> out;
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(ZOR_TRY(element(r)));
    return out;
}

void write_summary(CompactWriter& w, const FoldSummary& s) {
    w.write_u32(s.source_subnet);
    w.write_u16(s.fold_kind);
    w.write_u64(s.generation);
    w.write_list(s.buckets, [](CompactWriter& w, const FoldBucket& b) {
        w.write_str(b.name);
        w.write_u64(b.count);
    });
}

Result<FoldSummary, E> read_summary(CompactReader& r) {
    FoldSummary s;
    s.source_subnet = ZOR_TRY(r.read_u32());
    s.fold_kind = ZOR_TRY(r.read_u16());
    s.generation = ZOR_TRY(r.read_u64());
    s.buckets = ZOR_TRY(read_vec<FoldBucket>(r, [](CompactReader& r) -> Result<FoldBucket, E> {
        FoldBucket b;
        b.name = ZOR_TRY(r.read_string());
        b.count = ZOR_TRY(r.read_u64());
        return b;
    }));
    return s;
}

void write_group(CompactWriter& w, const RegistryGroupSummary& g) {
    w.write_str(g.name);
    w.write_raw(g.group_seed_fingerprint);
    w.write_u32(g.source_subnet);
    w.write_list(g.fold_kinds, [](CompactWriter& w, std::uint16_t k) { w.write_u16(k); });
    w.write_list(g.replicas, [](CompactWriter& w, const RegistryReplicaSummary& s) {
        w.write_u64(s.generation);
        w.write_bool(s.healthy);
        w.write_option(s.diagnostic, [](CompactWriter& w, const std::string& d) { w.write_str(d); });
        w.write_option(s.placement_node_id, [](CompactWriter& w, std::uint64_t id) { w.write_u64(id); });
    });
}

Result<RegistryReplicaSummary, E> read_replica(CompactReader& r) {
    RegistryReplicaSummary s;
    s.generation = ZOR_TRY(r.read_u64());
    s.healthy = ZOR_TRY(r.read_bool());
    if (ZOR_TRY(r.read_option_tag())) s.diagnostic = ZOR_TRY(r.read_string());
    if (ZOR_TRY(r.read_option_tag())) s.placement_node_id = ZOR_TRY(r.read_u64());
    return s;
}

Result<RegistryGroupSummary, E> read_group(CompactReader& r) {
    RegistryGroupSummary g;
    g.name = ZOR_TRY(r.read_string());
    g.group_seed_fingerprint = ZOR_TRY(r.read_array<8>());
    g.source_subnet = ZOR_TRY(r.read_u32());
    g.fold_kinds = ZOR_TRY(read_vec<std::uint16_t>(r, [](CompactReader& r) { return r.read_u16(); }));
    g.replicas = ZOR_TRY(read_vec<RegistryReplicaSummary>(r, read_replica));
    return g;
}

}  // namespace

void FoldQueryRequest::encode(CompactWriter& w) const {
    w.write_u16(kind);
    w.write_u8(static_cast<std::uint8_t>(op));
}

Result<FoldQueryRequest, CompactError> FoldQueryRequest::decode(CompactReader& r) {
    FoldQueryRequest q;
    q.kind = ZOR_TRY(r.read_u16());
    const std::uint8_t op = ZOR_TRY(r.read_u8());
    if (op > 1) return Err(E::unknown_variant(op));
    q.op = static_cast<FoldQueryOp>(op);
    return q;
}

void FoldQueryReply::encode(CompactWriter& w) const {
    if (const auto* a = std::get_if<FoldQueryAnswer>(&value)) {
        w.write_tag(0);
        w.write_u16(a->kind);
        w.write_list(a->summaries, write_summary);
        return;
    }
    w.write_tag(1);
    const auto& refusal = std::get<FoldQueryRefusal>(value);
    if (const auto* u = std::get_if<FoldUnknownKind>(&refusal)) {
        w.write_tag(0);
        w.write_u16(u->kind);
    } else {
        w.write_tag(1);
        w.write_str(std::get<FoldRequestUndecodable>(refusal).message);
    }
}

Result<FoldQueryReply, CompactError> FoldQueryReply::decode(CompactReader& r) {
    const std::uint32_t index = ZOR_TRY(r.read_tag());
    if (index == 0) {
        FoldQueryAnswer a;
        a.kind = ZOR_TRY(r.read_u16());
        a.summaries = ZOR_TRY(read_vec<FoldSummary>(r, read_summary));
        return FoldQueryReply{std::move(a)};
    }
    if (index != 1) return Err(E::unknown_variant(index));
    const std::uint32_t refusal = ZOR_TRY(r.read_tag());
    if (refusal == 0) return FoldQueryReply{FoldQueryRefusal{FoldUnknownKind{ZOR_TRY(r.read_u16())}}};
    if (refusal == 1) return FoldQueryReply{FoldQueryRefusal{FoldRequestUndecodable{ZOR_TRY(r.read_string())}}};
    return Err(E::unknown_variant(refusal));
}

void RegistryRequest::encode(CompactWriter& w) const {
    w.write_tag(static_cast<std::uint32_t>(value.index()));
    if (const auto* s = std::get_if<RegistrySpawn>(&value)) {
        w.write_str(s->template_name);
        w.write_str(s->group_name);
        w.write_u8(s->replica_count);
    } else if (const auto* u = std::get_if<RegistryUnregister>(&value)) {
        w.write_str(u->group_name);
    } else if (const auto* k = std::get_if<RegistryKind3>(&value)) {
        w.write_str(k->first);
        w.write_str(k->second);
        w.write_u8(k->count);
    }
}

Result<RegistryRequest, CompactError> RegistryRequest::decode(CompactReader& r) {
    const std::uint32_t index = ZOR_TRY(r.read_tag());
    switch (index) {
        case 0: return RegistryRequest{RegistryList{}};
        case 1:
        case 3: {
            std::string a = ZOR_TRY(r.read_string());
            std::string b = ZOR_TRY(r.read_string());
            const std::uint8_t n = ZOR_TRY(r.read_u8());
            if (index == 1) return RegistryRequest{RegistrySpawn{std::move(a), std::move(b), n}};
            return RegistryRequest{RegistryKind3{std::move(a), std::move(b), n}};
        }
        case 2: return RegistryRequest{RegistryUnregister{ZOR_TRY(r.read_string())}};
        default: return Err(E::unknown_variant(index));
    }
}

bool RegistryError::carries_text(Kind k) {
    switch (k) {
        case Kind::SpawnNotSupported:
        case Kind::ScaleNotSupported:
        case Kind::NotOperator: return false;
        default: return true;
    }
}

void RegistryReply::encode(CompactWriter& w) const {
    w.write_tag(static_cast<std::uint32_t>(value.index()));
    struct Visit {
        CompactWriter& w;
        void operator()(const RegistryListed& l) const { w.write_list(l.groups, write_group); }
        void operator()(const RegistrySpawned& s) const { write_group(w, s.group); }
        void operator()(const RegistryUnregistered& u) const { w.write_bool(u.removed); }
        void operator()(const RegistryKind3Done& k) const { write_group(w, k.group); }
        void operator()(const RegistryError& e) const {
            w.write_tag(static_cast<std::uint32_t>(e.kind));
            if (RegistryError::carries_text(e.kind)) w.write_str(e.text);
        }
    };
    std::visit(Visit{w}, value);
}

Result<RegistryReply, CompactError> RegistryReply::decode(CompactReader& r) {
    const std::uint32_t index = ZOR_TRY(r.read_tag());
    switch (index) {
        case 0: return RegistryReply{RegistryListed{ZOR_TRY(read_vec<RegistryGroupSummary>(r, read_group))}};
        case 1: return RegistryReply{RegistrySpawned{ZOR_TRY(read_group(r))}};
        case 2: return RegistryReply{RegistryUnregistered{ZOR_TRY(r.read_bool())}};
        case 3: return RegistryReply{RegistryKind3Done{ZOR_TRY(read_group(r))}};
        case 4: {
            const std::uint32_t kind = ZOR_TRY(r.read_tag());
            if (kind > static_cast<std::uint32_t>(RegistryError::Kind::NotOperator)) return Err(E::unknown_variant(kind));
            RegistryError e;
            e.kind = static_cast<RegistryError::Kind>(kind);
            if (RegistryError::carries_text(e.kind)) e.text = ZOR_TRY(r.read_string());
            return RegistryReply{std::move(e)};
        }
        default: return Err(E::unknown_variant(index));
    }
}

}  // namespace zor::rpc
