#pragma once
// The node authority's error families: NodeAuthorityError for the authority
// directory, its files, the owner certificate and adoption; and
// RevocationStateError for the revocation store and its state file.
//
// Each value carries the fields its text shows; display() gives the exact
// text. Paths are shown as the caller passed them, organisation ids as 64
// lower-case hex digits, node and certificate subject ids as their first 8
// bytes in 16 lower-case hex digits, numbers in decimal, modes in octal.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace zor::mesh {

using AuthorityId32 = std::array<std::uint8_t, 32>;

struct RevocationStateError {
    enum class Kind {
        BundleRejected,          // detail: the bundle error's text
        Missing,                 // path
        Corrupt,                 // path, detail
        UnsupportedVersion,      // path, found
        Io,                      // path, detail
        FsyncFailed,             // path, detail
        Poisoned,                // path
        WouldLower,              // path
        SidecarIdentityChanged,  // path
    };
    // The one state-file version this build reads.
    static constexpr std::uint32_t kSupportedVersion = 1;

    Kind kind = Kind::Io;
    std::string path;
    std::string detail;
    std::uint32_t found = 0;

    static RevocationStateError of(Kind k, std::string path, std::string detail = {}) {
        return {k, std::move(path), std::move(detail), 0};
    }
    static RevocationStateError io(std::string path, std::string detail) {
        return of(Kind::Io, std::move(path), std::move(detail));
    }
    static RevocationStateError unsupported(std::string path, std::uint32_t found) {
        return {Kind::UnsupportedVersion, std::move(path), {}, found};
    }

    std::string display() const;
};

struct NodeAuthorityError {
    enum class Kind {
        Missing,                    // path
        Corrupt,                    // path, detail
        UnsupportedVersion,         // path, number (the version)
        OrgMismatch,                // org (declared), other_org (certificate issuer)
        NodeMismatch,               // org (certificate subject), other_org (this node)
        InvalidCert,                // detail: the certificate error's text
        BelowFloor,                 // number (generation), number2 (floor)
        AlreadyOwned,               // org (installed), other_org (candidate)
        FloorBundleSignerMismatch,  // org (bundle signer), other_org (candidate owner)
        AudienceOrgMismatch,        // org (audience), other_org (membership)
        PermissiveMode,             // path, number (mode)
        // A secret file can be read (or re-granted) by someone other than
        // its owner and root; `detail` says how.
        PermissiveAcl,
        // The directory or one of its ancestors is not a trusted local
        // boundary; `detail` says why.
        UntrustedDirectory,
        NotInstalled,
        AdoptionRaced,  // detail
        // A system call failed; `detail` is the step's text with the OS
        // error's text, or the OS error's text alone.
        Io,
        Revocation,            // revocation
        SensingRootCollision,  // org
    };

    Kind kind = Kind::Io;
    std::string path;
    std::string detail;
    AuthorityId32 org{};
    AuthorityId32 other_org{};
    std::uint32_t number = 0;
    std::uint32_t number2 = 0;
    std::shared_ptr<const RevocationStateError> revocation;

    static NodeAuthorityError of(Kind k, std::string path = {}, std::string detail = {}) {
        NodeAuthorityError e;
        e.kind = k;
        e.path = std::move(path);
        e.detail = std::move(detail);
        return e;
    }
    static NodeAuthorityError untrusted(std::string path, std::string reason) {
        return of(Kind::UntrustedDirectory, std::move(path), std::move(reason));
    }
    static NodeAuthorityError io(std::string path, std::string detail) {
        return of(Kind::Io, std::move(path), std::move(detail));
    }
    static NodeAuthorityError permissive(std::string path, std::string finding) {
        return of(Kind::PermissiveAcl, std::move(path), std::move(finding));
    }
    static NodeAuthorityError permissive_mode(std::string path, std::uint32_t mode) {
        NodeAuthorityError e = of(Kind::PermissiveMode, std::move(path));
        e.number = mode;
        return e;
    }
    static NodeAuthorityError unsupported(std::string path, std::uint32_t version) {
        NodeAuthorityError e = of(Kind::UnsupportedVersion, std::move(path));
        e.number = version;
        return e;
    }
    // Kinds that name two ids (organisations, or for NodeMismatch the two
    // entity ids).
    static NodeAuthorityError pair(Kind k, const AuthorityId32& first, const AuthorityId32& second) {
        NodeAuthorityError e = of(k);
        e.org = first;
        e.other_org = second;
        return e;
    }
    static NodeAuthorityError below_floor(std::uint32_t generation, std::uint32_t floor) {
        NodeAuthorityError e = of(Kind::BelowFloor);
        e.number = generation;
        e.number2 = floor;
        return e;
    }
    static NodeAuthorityError from(RevocationStateError inner) {
        NodeAuthorityError e = of(Kind::Revocation);
        e.revocation = std::make_shared<const RevocationStateError>(std::move(inner));
        return e;
    }

    std::string display() const;
};

}  // namespace zor::mesh
