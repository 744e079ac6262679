#include "mesh/authority/node_authority.h"

#include <sys/stat.h>

#include <chrono>

#include "base/json_read.h"
#include "mesh/authority/authority_dir.h"
#include "mesh/authority/authority_files.h"
#include "mesh/authority/record_json.h"

namespace zor::mesh {

namespace fs = std::filesystem;
using K = NodeAuthorityError::Kind;

namespace {

// Membership documents are a few hundred bytes; anything past this is not
// one, and is refused without reading it all.
constexpr std::size_t kMembershipLimit = 1u << 20;

std::uint64_t unix_now() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

Result<NodeAuthorityConfig, std::string> parse_node_authority_config(std::string_view text) {
    auto doc = json_read(text);
    if (!doc) return Err(doc.error().display());
    static constexpr std::string_view kFields[] = {"version", "owner_org", "owner_cert", "verification_skew_secs"};
    auto f = detail::record_fields(*doc, "NodeAuthorityConfig", kFields, 3);
    if (!f) return Err(f.error());
    NodeAuthorityConfig out;
    auto version = detail::json_uint((*f)[0], 32);
    if (!version) return Err(version.error());
    out.version = static_cast<std::uint32_t>(*version);
    auto org = detail::json_hex32((*f)[1], "org_id must be 32 bytes");
    if (!org) return Err(org.error());
    out.owner_org = *org;
    auto cert_bytes = detail::json_hex((*f)[2]);
    if (!cert_bytes) return Err(cert_bytes.error());
    auto cert = identity::OrgCertificate::from_bytes(*cert_bytes);
    if (!cert) return Err(identity::OrgCertError{identity::OrgCertError::Kind::InvalidWireFormat}.display());
    out.owner_cert = *cert;
    if (!(*f)[3].is_null()) {
        auto skew = detail::json_uint((*f)[3], 64);
        if (!skew) return Err(skew.error());
        out.verification_skew_secs = *skew;
    }
    return out;
}

Result<fs::path, NodeAuthorityError> normalize_authority_dir(const fs::path& dir) {
    fs::path absolute = dir;
    if (dir.is_relative()) {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (ec) return Err(NodeAuthorityError::io(dir.string(), "normalize authority directory: " + ec.message()));
        absolute = cwd / dir;
    }
    fs::path out;
    for (const fs::path& part : absolute) {
        if (part == "." || part.empty()) continue;
        out /= part;
    }
    return out;
}

Result<void, NodeAuthorityError> verify_owner_certificate(const AuthorityId32& owner_org,
                                                          const identity::OrgCertificate& cert,
                                                          std::uint64_t skew_secs, const AuthorityId32& node,
                                                          const FloorView& floors, std::uint64_t now) {
    if (cert.org_id != owner_org) return Err(NodeAuthorityError::pair(K::OrgMismatch, owner_org, cert.org_id));
    if (cert.member != node) return Err(NodeAuthorityError::pair(K::NodeMismatch, cert.member, node));
    if (auto ok = cert.check_at(now, skew_secs); !ok)
        return Err(NodeAuthorityError::of(K::InvalidCert, {}, ok.error().display()));
    auto it = floors.find(floor_key(cert.org_id, cert.member));
    if (it != floors.end() && cert.generation < it->second)
        return Err(NodeAuthorityError::below_floor(cert.generation, it->second));
    return {};
}

Result<void, NodeAuthorityError> validate_owner_membership(const NodeAuthorityConfig& config, const AuthorityId32& node,
                                                           const FloorView& floors, std::uint64_t now) {
    if (config.version != 1) return Err(NodeAuthorityError::unsupported(kOwnerMembershipName, config.version));
    return verify_owner_certificate(config.owner_org, config.owner_cert, config.verification_skew_secs, node, floors,
                                    now);
}

Result<NodeAuthority, NodeAuthorityError> NodeAuthority::open_dir(const fs::path& dir_in, const AuthorityId32& node) {
    auto dir = normalize_authority_dir(dir_in);
    if (!dir) return Err(dir.error());
    const fs::path membership_path = *dir / kOwnerMembershipName;
    const fs::path key_path = *dir / kOwnerAudienceKeyName;
    const fs::path state_path = *dir / kRevocationStateName;

    if (auto trusted = ensure_authority_dir(*dir); !trusted) return Err(trusted.error());

    // The membership document, through the same regular-file opener as
    // every authority file.
    auto membership_file = open_authority_file(membership_path);
    if (!membership_file) {
        if (membership_file.error().kind == IoError::Kind::NotFound)
            return Err(NodeAuthorityError::of(K::Missing, membership_path.string()));
        return Err(NodeAuthorityError::io(membership_path.string(), membership_file.error().display()));
    }
    auto membership_bytes = membership_file->read_to_end(kMembershipLimit + 1);
    if (!membership_bytes)
        return Err(NodeAuthorityError::io(membership_path.string(), membership_bytes.error().display()));
    if (membership_bytes->size() > kMembershipLimit)
        return Err(NodeAuthorityError::of(K::Corrupt, membership_path.string(), "file is larger than 1 MiB"));
    const std::string_view text(reinterpret_cast<const char*>(membership_bytes->data()), membership_bytes->size());
    auto membership = parse_node_authority_config(text);
    if (!membership) return Err(NodeAuthorityError::of(K::Corrupt, membership_path.string(), membership.error()));
    if (membership->version != 1) return Err(NodeAuthorityError::unsupported(membership_path.string(), membership->version));

    // The owner audience key: a private, regular, 97-byte file.
    auto key_file = open_authority_file(key_path);
    if (!key_file) {
        if (key_file.error().kind == IoError::Kind::NotFound)
            return Err(NodeAuthorityError::of(K::Missing, key_path.string()));
        return Err(NodeAuthorityError::io(key_path.string(), key_file.error().display()));
    }
    if (auto private_file = check_handle_secret_acl(key_file->fd(), key_path); !private_file)
        return Err(private_file.error());
    auto key_bytes = key_file->read_to_end(kOwnerAudienceKeyLen + 1);
    key_file = platform::File();
    if (!key_bytes) return Err(NodeAuthorityError::io(key_path.string(), key_bytes.error().display()));
    struct WipeOnExit {
        std::vector<std::uint8_t>& b;
        ~WipeOnExit() { crypto::wipe(b.data(), b.size()); }
    } wipe{*key_bytes};
    if (key_bytes->size() != kOwnerAudienceKeyLen) {
        std::uint64_t found = key_bytes->size();
        struct stat st;
        if (found > kOwnerAudienceKeyLen && ::stat(key_path.c_str(), &st) == 0) found = static_cast<std::uint64_t>(st.st_size);
        return Err(NodeAuthorityError::of(K::Corrupt, kOwnerAudienceKeyName,
                                          "expected exactly " + std::to_string(kOwnerAudienceKeyLen) + " bytes, found " +
                                              std::to_string(found)));
    }
    if ((*key_bytes)[0] != kOwnerAudienceKeyVersion)
        return Err(NodeAuthorityError::unsupported(kOwnerAudienceKeyName, (*key_bytes)[0]));

    auto store = RevocationStore::load(state_path);
    if (!store) return Err(NodeAuthorityError::from(store.error()));

    const auto floors = (*store)->view();
    if (auto ok = verify_owner_certificate(membership->owner_org, membership->owner_cert,
                                           membership->verification_skew_secs, node, *floors, unix_now());
        !ok)
        return Err(ok.error());

    NodeAuthority out;
    out.version = membership->version;
    out.owner_org = membership->owner_org;
    out.owner_cert = membership->owner_cert;
    out.verification_skew_secs = membership->verification_skew_secs;
    out.owner_audience.assign(std::span<const std::uint8_t>(key_bytes->data() + 1, 96));
    out.revocation = std::move(*store);
    return out;
}

}  // namespace zor::mesh
