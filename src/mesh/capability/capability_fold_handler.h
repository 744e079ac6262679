// The fold records of kind 1: capability records signed by the node they
// describe, spread like island records and folded into the capability
// index.
//
// Payload, compact record encoding, in this order:
//   entry id u64 | tags (list of strings) | region (option string) |
//   class byte | hardware summary (option: GPU vendor name (option string),
//   memory_gb (option u32), vram_gb (option u32), GPU count byte)
// The owner binding and the metadata of an announcement are the receiving
// node's own and do not travel in a record.
#pragma once

#include <cstdint>
#include <memory>

#include "base/compact.h"
#include "identity/fold_envelope.h"
#include "mesh/capability/capability_index.h"

namespace zor::mesh {

struct CapabilityCodec {
    using Payload = capability::CapabilityFoldRecord;
    static constexpr uint16_t kKind = identity::kFoldKindCapability;
    static void encode(const Payload& r, CompactWriter& w);
    static Result<Payload, CompactError> decode(CompactReader& r);
};

// Every payload a node's fold registry decodes.
using NodeFoldPayloads = identity::FoldPayloadSet<identity::ReservationCodec, identity::IslandCodec, CapabilityCodec>;

// The apply step of kind 1: generation 0 refused with the fold's text, else
// the index's outcome as the status byte; the envelope's optional value is
// the record's TTL in seconds.
std::function<Result<uint8_t, std::string>(const identity::FoldEnvelopeHeader&, const capability::CapabilityFoldRecord&)>
capability_fold_apply(std::shared_ptr<CapabilityIndex> index);

// The registry's handler of kind 1 ("fold:cap:").
std::shared_ptr<identity::FoldHandler> make_capability_fold_handler(std::shared_ptr<CapabilityIndex> index);

}  // namespace zor::mesh
