#include "mesh/capability/capability_fold_handler.h"

namespace zor::mesh {

void CapabilityCodec::encode(const Payload& r, CompactWriter& w) {
    w.write_u64(r.class_id);
    w.write_list(r.tags, [](CompactWriter& w2, const std::string& s) { w2.write_str(s); });
    w.write_option(r.region, [](CompactWriter& w2, const std::string& s) { w2.write_str(s); });
    w.write_u8(r.state);
    w.write_option(r.hardware, [](CompactWriter& w2, const capability::CapabilityHardwareSummary& h) {
        w2.write_option(h.gpu_vendor, [](CompactWriter& w3, const std::string& s) { w3.write_str(s); });
        w2.write_option(h.memory_gb, [](CompactWriter& w3, uint32_t v) { w3.write_u32(v); });
        w2.write_option(h.vram_gb, [](CompactWriter& w3, uint32_t v) { w3.write_u32(v); });
        w2.write_u8(h.gpu_count);
    });
}

Result<CapabilityCodec::Payload, CompactError> CapabilityCodec::decode(CompactReader& r) {
    Payload p;
    p.class_id = ZOR_TRY(r.read_u64());
    // read_list refuses a count larger than the bytes left before it
    // reserves anything.
    p.tags = ZOR_TRY(r.read_list([](CompactReader& r2) { return r2.read_string(); }));
    p.region = ZOR_TRY(r.read_option([](CompactReader& r2) { return r2.read_string(); }));
    p.state = ZOR_TRY(r.read_u8());
    p.hardware = ZOR_TRY(r.read_option([](CompactReader& r2) -> Result<capability::CapabilityHardwareSummary, CompactError> {
        capability::CapabilityHardwareSummary h;
        h.gpu_vendor = ZOR_TRY(r2.read_option([](CompactReader& r3) { return r3.read_string(); }));
        h.memory_gb = ZOR_TRY(r2.read_option([](CompactReader& r3) { return r3.read_u32(); }));
        h.vram_gb = ZOR_TRY(r2.read_option([](CompactReader& r3) { return r3.read_u32(); }));
        h.gpu_count = ZOR_TRY(r2.read_u8());
        return h;
    }));
    return p;
}

std::function<Result<uint8_t, std::string>(const identity::FoldEnvelopeHeader&, const capability::CapabilityFoldRecord&)>
capability_fold_apply(std::shared_ptr<CapabilityIndex> index) {
    return [index = std::move(index)](const identity::FoldEnvelopeHeader& h,
                                      const capability::CapabilityFoldRecord& rec) -> Result<uint8_t, std::string> {
        CapabilityRecord record{h.node_id, h.sequence, h.optional_value, rec};
        // What a record says of ownership is never taken on its word.
        record.payload.owner.reset();
        record.payload.org_owned = false;
        record.payload.metadata.clear();
        record.payload.announced.reset();
        auto outcome = index->apply(std::move(record));
        if (!outcome) return Err(outcome.error().display());
        return static_cast<uint8_t>(*outcome);
    };
}

std::shared_ptr<identity::FoldHandler> make_capability_fold_handler(std::shared_ptr<CapabilityIndex> index) {
    return std::make_shared<identity::VerifiedFoldHandler<NodeFoldPayloads, CapabilityCodec>>(
        identity::kCapabilityFoldPrefix, capability_fold_apply(std::move(index)));
}

}  // namespace zor::mesh
