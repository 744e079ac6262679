#include "mesh/authority/admission_view.h"

#include "base/endian.h"
#include "crypto/blake3.h"
#include "mesh/authority/admission_floors.h"
#include "mesh/authority/node_authority.h"
#include "mesh/rpc_server_state.h"

namespace zor::mesh {

namespace {

std::uint64_t word_of(std::span<const std::uint8_t> bytes) {
    const auto digest = crypto::blake3_hash(bytes);
    return load_le<std::uint64_t>(digest.data());
}

}  // namespace

std::shared_ptr<const OrgAdmissionView> admission_view_of(const NodeAuthority& authority,
                                                          std::shared_ptr<const AdmissionFloorTable> floors) {
    auto view = std::make_shared<OrgAdmissionView>();
    const auto cert = authority.owner_cert.to_bytes();
    view->words.credential = 1;
    view->words.version = floors ? floors->version() : 0;
    view->words.identity_a = word_of(cert);
    view->words.identity_b = word_of(authority.owner_org);
    view->words.flags = 0;
    std::weak_ptr<const AdmissionFloorTable> weak = floors;
    view->member_floor = [weak](const Identity32& org, const Identity32& member) -> std::uint32_t {
        auto table = weak.lock();
        return table ? table->floor(org, member) : 0;
    };
    return view;
}

}  // namespace zor::mesh
