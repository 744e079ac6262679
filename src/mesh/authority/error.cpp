#include "mesh/authority/error.h"

#include "base/hex.h"

namespace zor::mesh {
namespace {

std::string org_text(const AuthorityId32& id) { return hex_encode(id); }
// An entity id shown by its first 8 bytes.
std::string short_id(const AuthorityId32& id) { return hex_encode(std::span<const std::uint8_t>(id).first(8)); }

std::string octal(std::uint32_t v) {
    std::string out;
    do {
        out.insert(out.begin(), static_cast<char>('0' + (v & 7)));
        v >>= 3;
    } while (v != 0);
    return out;
}

}  // namespace

std::string RevocationStateError::display() const {
    switch (kind) {
        case Kind::BundleRejected:
            return "revocation bundle rejected: " + detail;
        case Kind::Missing:
            return "revocation state file missing at " + path +
                   "; refusing to start with implicitly empty floors \u2014 run `zor node adopt` to provision";
        case Kind::Corrupt:
            return "revocation state file at " + path + " is corrupt (" + detail +
                   "); refusing to start against silently weaker floors";
        case Kind::UnsupportedVersion:
            return "revocation state file at " + path + " has unsupported version " + std::to_string(found) +
                   " (this build supports " + std::to_string(kSupportedVersion) + ")";
        case Kind::Io:
            return "revocation state I/O at " + path + ": " + detail;
        case Kind::FsyncFailed:
            return "revocation state at " + path + ": rename landed but the parent-directory fsync failed (" + detail +
                   "); disk and memory can no longer be proven synchronized \u2014 path poisoned until a locked "
                   "reread and a successful parent-directory fsync recover it";
        case Kind::Poisoned:
            return "revocation store path " + path +
                   " is poisoned after a durability-uncertain write; recovery requires a locked reread republished "
                   "through the shared store plus a successful parent-directory fsync (restarting the process is "
                   "one route, not the requirement)";
        case Kind::WouldLower:
            return "refusing to replace the installed revocation store with " + path +
                   ": its live view is lower on at least one (org, member) floor \u2014 an installed floor never "
                   "lowers; apply a bundle instead";
        case Kind::SidecarIdentityChanged:
            return "revocation store path " + path +
                   " is bound to a different .lock sidecar identity than the one just opened \u2014 the sidecar was "
                   "recreated or replaced while a same-path core is still live; refusing to fork the path into two "
                   "independent security views";
    }
    return detail;
}

std::string NodeAuthorityError::display() const {
    switch (kind) {
        case Kind::Missing:
            return "authority file missing: " + path + "; run `zor node adopt` to provision";
        case Kind::Corrupt:
            return "authority file corrupt: " + path + " (" + detail + ")";
        case Kind::UnsupportedVersion:
            return "authority file " + path + " has unsupported version " + std::to_string(number);
        case Kind::OrgMismatch:
            return "owner-membership.json declares org " + org_text(org) + " but its certificate was issued by " +
                   org_text(other_org);
        case Kind::NodeMismatch:
            return "owner certificate names " + short_id(org) + ", but this node is " + short_id(other_org);
        case Kind::InvalidCert:
            return "owner certificate invalid: " + detail;
        case Kind::BelowFloor:
            return "owner certificate generation " + std::to_string(number) +
                   " is below the persisted revocation floor " + std::to_string(number2);
        case Kind::AlreadyOwned:
            return "node already owned by org " + org_text(org) + "; refusing adoption by " + org_text(other_org) +
                   " (one node one owner). To transfer, remove the WHOLE authority directory and re-adopt \u2014 "
                   "deleting only the membership file leaves the previous org's audience key in place, and the new "
                   "org's private capabilities would be sealed under a key that org does not control";
        case Kind::FloorBundleSignerMismatch:
            return "floor bundle signed by org " + org_text(org) + " but the candidate owner is " +
                   org_text(other_org) + "; the adoption ceremony tracks only the owner root";
        case Kind::AudienceOrgMismatch:
            return "the supplied org audience belongs to org " + org_text(org) +
                   ", not to the adopted                  membership's org " + org_text(other_org);
        case Kind::PermissiveMode:
            return "owner audience key " + path + " has permissive mode " + octal(number) +
                   " (group/other readable); tighten to 0600 \u2014 refusing to treat a possibly-disclosed audience "
                   "key as installed";
        case Kind::PermissiveAcl:
            return "owner audience key " + path + " has a permissive ACL (" + detail +
                   "); refusing to treat a possibly-disclosed audience key as installed";
        case Kind::UntrustedDirectory:
            return "authority directory " + path + " is not a trusted local boundary: " + detail +
                   "; it must be a directory owned by the current user and not group/other-writable "
                   "(owner-only 0700) \u2014 refusing to provision or open authority state inside it";
        case Kind::NotInstalled:
            return "owner-cert emission requires an installed node authority; run `zor node adopt` and configure "
                   "the authority directory first";
        case Kind::AdoptionRaced:
            return "adoption ceremony raced a concurrent writer (" + detail +
                   "); the candidate authority is NOT installed";
        case Kind::Io:
            return "authority I/O at " + path + ": " + detail;
        case Kind::Revocation:
            return revocation ? revocation->display() : std::string();
        case Kind::SensingRootCollision:
            return "explicit sensing fleet root collides with the canonical sensing commitment for org " +
                   org_text(org) +
                   "; installing this authority would let legacy sensing registrations coalesce with organization "
                   "rows on a shared interest key \u2014 refusing (clear or reconfigure sensing_owner_root before "
                   "adopting this org)";
    }
    return detail;
}

}  // namespace zor::mesh
