// Provider grant audiences: the audience secret of a grant the node's own
// organisation issued, checked against the grant and installed so that the
// node seals records of its "granted" services for that audience.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/error.h"
#include "crypto/secret.h"
#include "identity/org.h"
#include "mesh/org/scoped_records.h"

namespace zor::mesh {

struct OrgState;

// What an installer presents: organisation id, audience (binding) id,
// secret.
struct PresentedAudience {
    OrgId32 org{};
    OrgId32 audience_id{};
    crypto::Key32 secret;
};

// Refusal codes of `check_provider_grant_audience`, first failing test
// first.
enum class GrantAudienceRefusal : std::uint8_t {
    GrantInvalid = 1,      // the grant's own structure and signature
    OutsideWindow = 2,     // skew above 300 s, or now outside the widened window
    NoAudience = 3,        // the grant carries no audience (DISCOVER clear)
    NoCommitment = 4,      // no discovery binding
    CredentialsMismatch = 5,  // organisation, audience id or secret commitment
};

struct CheckedGrantAudience {
    PresentedAudience presented;
    identity::OrgGrant grant;
};

// Whether the presented secret belongs to the grant. On a refusal the
// presented secret is wiped before the call returns.
Result<CheckedGrantAudience, GrantAudienceRefusal> check_provider_grant_audience(const identity::OrgGrant& grant,
                                                                                 PresentedAudience presented,
                                                                                 std::uint64_t now,
                                                                                 std::uint64_t skew_secs);

struct GrantAudienceInstallError {
    enum class Kind : std::uint8_t { NoAuthority, SecretFile, Refused };
    Kind kind = Kind::NoAuthority;
    std::string detail;
    std::string display() const;
};

// Reads the grant's audience secret file (97 bytes, private), checks it
// against the grant and the node's authority, and installs the audience in
// `OrgState::provider_grant_audiences` under the grant id with a fresh
// install id (replacing an audience of the same grant). Blocks on the file.
Result<std::shared_ptr<const GrantAudience>, GrantAudienceInstallError> install_provider_grant_audience(
    OrgState& org, const identity::OrgGrant& grant, const std::filesystem::path& secret_file, std::uint64_t now);

}  // namespace zor::mesh
