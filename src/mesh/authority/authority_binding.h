#pragma once
// What callers hold of the node's installed authority: a binding (a lease
// that tells them later whether the authority, its store or the store's
// floors changed underneath them) and the validated owner snapshot.

#include <array>
#include <cstdint>
#include <memory>

#include "mesh/authority/node_authority.h"

namespace zor::mesh {

// Why no binding or snapshot could be taken.
enum class BindingRefusal : std::uint8_t {
    NoAuthority = 0,
    NoRevocationStore = 1,
    StorePoisoned = 2,
    RevisionExhausted = 3,
    WrongOrg = 4,
    CertNamesOtherNode = 5,
    CertInvalid = 6,
    BelowFloor = 7,
    Changed = 8,
};

// The installed authority and store, by identity, at one store revision and
// install epoch. The held references keep both objects alive, so an
// identity is never reused while a binding names it.
struct AuthorityBinding {
    bool present = false;
    std::uint64_t store_revision = 0;
    std::uint64_t epoch = 0;
    bool stale = false;
    std::shared_ptr<const FloorView> floors;
    std::shared_ptr<const NodeAuthority> authority;
    std::shared_ptr<const RevocationStore> store;
    AuthorityId32 owner_org{};
    std::uint64_t verification_skew_secs = 0;

    // Both present and fresh, neither epoch exhausted (all ones), same
    // epoch, same authority and store objects, same store revision.
    friend bool operator==(const AuthorityBinding& a, const AuthorityBinding& b) {
        return a.present && b.present && a.epoch != UINT64_MAX && b.epoch != UINT64_MAX && a.epoch == b.epoch &&
               !a.stale && !b.stale && a.authority == b.authority && a.store == b.store &&
               a.store_revision == b.store_revision;
    }
};

struct OwnerSnapshot {
    std::shared_ptr<const NodeAuthority> authority;
    std::shared_ptr<const RevocationStore> store;
    AuthorityId32 owner_org{};
    identity::OrgCertificate owner_cert;
};

}  // namespace zor::mesh
