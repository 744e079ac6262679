#include "mesh/subnet/floor_replay.h"

namespace zor::mesh {

std::optional<SubnetErrorKind> replay_floor_record(std::span<const std::uint8_t> record,
                                                   std::span<const SubnetAuthorityConfig> authorities,
                                                   SubnetFloors& floors) {
    auto fact = SubnetControlFact::decode(record);
    if (!fact) return fact.error();
    const SubnetAuthorityConfig* authority = find_subnet_authority(authorities, fact->authority);
    if (authority == nullptr) return std::nullopt;

    Result<bool, SubnetErrorKind> applied = Err(SubnetErrorKind::InvalidFormat);
    switch (fact->kind()) {
        case SubnetFactKind::RevocationFloor: applied = floors.apply_floor(*fact, *authority); break;
        case SubnetFactKind::SubjectFloor: applied = floors.apply_subject_floor(*fact, *authority); break;
        default: break;
    }
    if (!applied) return applied.error();
    return std::nullopt;
}

std::string FloorReplayRefusal::display() const {
    std::string out = "subnet floor store replay refused: ";
    write_subnet_error_kind_name(kind, out);
    return out;
}

}  // namespace zor::mesh
