#pragma once
// NodeAuthority: the organisation authority a node was adopted into, loaded
// from its node authority directory. The directory holds exactly three
// files:
//   owner-membership.json  the membership document (NodeAuthorityConfig)
//   owner-audience.key     97 bytes: format version 2, then the 96-byte
//                          owner audience record
//   revocation-state.json  the revocation floors (RevocationStore)
// The loader never makes an authority from anything it cannot prove whole,
// current and private: a missing file is an error, never an empty default,
// and nothing is created or rewritten but the directory itself.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "crypto/secret.h"
#include "identity/org_certificate.h"
#include "mesh/authority/error.h"
#include "mesh/authority/revocation_store.h"

namespace zor::mesh {

inline constexpr const char* kOwnerMembershipName = "owner-membership.json";
inline constexpr const char* kOwnerAudienceKeyName = "owner-audience.key";
inline constexpr const char* kRevocationStateName = "revocation-state.json";
inline constexpr std::size_t kOwnerAudienceKeyLen = 97;
inline constexpr std::uint8_t kOwnerAudienceKeyVersion = 2;

// The membership document: {"version": 1, "owner_org": hex32,
// "owner_cert": hex of the 156-byte certificate, "verification_skew_secs":
// u64 (optional, 0)}, or the same values as an array in that order.
struct NodeAuthorityConfig {
    std::uint32_t version = 0;
    AuthorityId32 owner_org{};
    identity::OrgCertificate owner_cert;
    std::uint64_t verification_skew_secs = 0;
};

// The reader's message (with its position when it has one).
Result<NodeAuthorityConfig, std::string> parse_node_authority_config(std::string_view text);

struct NodeAuthority {
    std::uint32_t version = 1;  // of the membership document
    AuthorityId32 owner_org{};
    identity::OrgCertificate owner_cert;
    std::uint64_t verification_skew_secs = 0;
    crypto::Secret<96> owner_audience;
    std::shared_ptr<RevocationStore> revocation;

    // Loads the directory `dir` for the node whose entity id is `node`.
    // Blocks the calling thread.
    static Result<NodeAuthority, NodeAuthorityError> open_dir(const std::filesystem::path& dir,
                                                              const AuthorityId32& node);
};

// The owner-certificate check: issuer is `owner_org` (OrgMismatch), subject
// is `node` (NodeMismatch), the certificate's own checks at `now` with the
// skew (InvalidCert), and its generation at least the floor recorded for
// (issuer, subject) in `floors` (BelowFloor).
Result<void, NodeAuthorityError> verify_owner_certificate(const AuthorityId32& owner_org,
                                                          const identity::OrgCertificate& cert,
                                                          std::uint64_t skew_secs, const AuthorityId32& node,
                                                          const FloorView& floors, std::uint64_t now);

// The owner membership as a whole, checks in order: the document's version
// (only 1), then verify_owner_certificate.
Result<void, NodeAuthorityError> validate_owner_membership(const NodeAuthorityConfig& config, const AuthorityId32& node,
                                                           const FloorView& floors, std::uint64_t now);

// Relative paths joined to the current directory; "." components and
// repeated separators dropped, ".." kept.
Result<std::filesystem::path, NodeAuthorityError> normalize_authority_dir(const std::filesystem::path& dir);

}  // namespace zor::mesh
