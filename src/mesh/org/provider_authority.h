// The node's provider authority for organisation-protected services, and
// the lease a call takes on it. The authority is two records published
// together: R (key, generation, registration id, expiry, a table of
// (id, flags) sorted by id) and P (key, generation, sorted ids). A caller's
// binding (key K, id C, generation G) gets a lease only while all of them
// agree with the node's current generation and registration.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/swap_slot.h"

namespace zor::mesh {

using AuthorityKey32 = std::array<std::uint8_t, 32>;

// The flag bit a caller id needs in R's table.
inline constexpr std::uint32_t kProviderCallerFlag = 4;

struct ProviderRegistrationRecord {  // R
    AuthorityKey32 key{};
    std::uint32_t generation = 0;
    std::uint64_t registration_id = 0;
    std::uint64_t expiry = 0;  // Unix seconds
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rights;  // (id, flags), sorted by id
};

struct ProviderPolicyRecord {  // P
    AuthorityKey32 key{};
    std::uint32_t generation = 0;
    std::vector<std::uint32_t> ids;  // sorted
};

struct ProviderAuthorityState {
    std::shared_ptr<const ProviderRegistrationRecord> registration;
    std::shared_ptr<const ProviderPolicyRecord> policy;
};

class ProviderAuthority {
public:
    // Publishes a complete or partial state; readers keep the one they
    // loaded.
    void publish(std::shared_ptr<const ProviderAuthorityState> state) { slot_.store(std::move(state)); }
    std::shared_ptr<const ProviderAuthorityState> load() const { return slot_.load(); }

    void set_generation(std::uint32_t g) {
        std::lock_guard lock(mu_);
        generation_ = g;
    }
    std::uint32_t generation() const {
        std::lock_guard lock(mu_);
        return generation_;
    }
    void register_key(const AuthorityKey32& key, std::uint64_t registration_id) {
        std::lock_guard lock(mu_);
        registrations_[key] = registration_id;
    }
    // 0 when the key is not registered.
    std::uint64_t registration_of(const AuthorityKey32& key) const {
        std::lock_guard lock(mu_);
        const auto it = registrations_.find(key);
        return it == registrations_.end() ? 0 : it->second;
    }

private:
    SwapSlot<const ProviderAuthorityState> slot_;
    mutable std::mutex mu_;
    std::uint32_t generation_ = 0;
    std::map<AuthorityKey32, std::uint64_t> registrations_;
};

struct CallerBinding {
    AuthorityKey32 key{};
    std::uint32_t id = 0;
    std::uint32_t generation = 0;
};

struct ProviderAuthorityLease {
    std::shared_ptr<const ProviderAuthorityState> state;  // held for the lease
    std::uint64_t registration_id = 0;
    AuthorityKey32 key{};
    std::uint32_t generation = 0;
};

// The only refusal: the admission gate reports it as
// `ProviderAuthorityUnavailable`.
struct ProviderAuthorityUnavailable {
    const char* display() const { return "ProviderAuthorityUnavailable"; }
};

Result<ProviderAuthorityLease, ProviderAuthorityUnavailable> provider_authority_for_caller(
    const ProviderAuthority& authority, const CallerBinding& caller, std::uint64_t now_nanos);

}  // namespace zor::mesh
