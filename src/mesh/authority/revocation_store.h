#pragma once
// The revocation store: the organisation floors a node enforces, loaded from
// a node authority directory's "revocation-state.json" and shared as one
// live store per backing file across the whole process.
//
// A floor is the lowest certificate generation still accepted for an
// (organisation, member) pair; an installed floor never lowers. Loading a
// path whose store is alive republishes through that store: the reread is
// merged upward (the larger floor of each key wins), so a file that went
// lower never lowers the live view, and listeners hear only of keys that
// rose.
//
// State file, version 1 (object or positional array, unknown and repeated
// keys refused):
//   {"version": 1, "floors": [{"org": hex32, "member": hex32, "floor": u32}]}
// A record with floor 0 adds nothing; two nonzero records of one key are
// corrupt.
//
// Loads of one path are serialised across processes by an exclusive lock on
// "<path>.lock" (waited for: the load blocks its thread, so async callers run
// it on the blocking pool). A path stays bound to the identity of its
// sidecar while its store lives; a sidecar replaced meanwhile is refused
// rather than letting the path fork into two views.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "mesh/authority/authority_files.h"
#include "mesh/authority/error.h"

namespace zor::mesh {

// org (32) | member (32): ordered org first, then member.
using FloorKey = std::array<std::uint8_t, 64>;
using FloorView = std::map<FloorKey, std::uint32_t>;

FloorKey floor_key(const AuthorityId32& org, const AuthorityId32& member);

struct FloorChange {
    AuthorityId32 org{};
    AuthorityId32 member{};
    std::uint32_t floor = 0;
    friend bool operator==(const FloorChange&, const FloorChange&) = default;
};

// Called with the keys that rose, in key order; an empty list means the
// whole view was republished.
using FloorListener = std::function<void(std::span<const FloorChange>)>;

class RevocationStore;

// A registered listener. Dropping it (reset or destruction) waits for its
// running invocations to finish, unless it is dropped from inside its own
// callback; afterwards the callback never runs again.
class RevocationSubscription {
  public:
    RevocationSubscription() = default;
    RevocationSubscription(RevocationSubscription&&) noexcept = default;
    RevocationSubscription& operator=(RevocationSubscription&& o) noexcept;
    RevocationSubscription(const RevocationSubscription&) = delete;
    RevocationSubscription& operator=(const RevocationSubscription&) = delete;
    ~RevocationSubscription() { reset(); }

    void reset();
    bool active() const { return guard_ != nullptr; }

    struct Guard;

  private:
    friend class RevocationStore;
    std::weak_ptr<RevocationStore> store_;
    std::uint64_t id_ = 0;
    std::shared_ptr<Guard> guard_;
};

class RevocationStore : public std::enable_shared_from_this<RevocationStore> {
  public:
    // Loads (or rereads into the live store of) `backing`.
    static Result<std::shared_ptr<RevocationStore>, RevocationStateError> load(const std::filesystem::path& backing);

    // The current snapshot; never blocks for longer than a swap.
    std::shared_ptr<const FloorView> view() const;
    std::optional<std::uint32_t> floor(const AuthorityId32& org, const AuthorityId32& member) const;
    // Rises by one with every republication; sticks at its maximum with
    // publish_overflowed() set.
    std::uint64_t publish_generation() const;
    bool publish_overflowed() const;
    const std::filesystem::path& path() const { return path_; }
    SidecarIdentity sidecar() const { return sidecar_; }

    // The view with its generation and overflow mark, read together.
    struct Snapshot {
        std::shared_ptr<const FloorView> view;
        std::uint64_t generation = 0;
        bool overflowed = false;
    };
    Snapshot snapshot() const;
    // Holds off every republication (a reread or a bundle landing) while
    // the lock lives. Never taken by a listener's invocation.
    std::unique_lock<std::mutex> lock_floors() const { return std::unique_lock<std::mutex>(publish_lock_); }

    // Whether this store's view is lower than `other` on any key of
    // `other` (a replacement by this store would lower a floor).
    bool lower_than(const FloorView& other) const;

    RevocationSubscription subscribe(FloorListener listener);
    // Calls every listener (outside every store lock) with `changes`.
    void notify(std::span<const FloorChange> changes) const;

    // Builds an unregistered store over a view, for tests and callers that
    // hold floors from elsewhere.
    static std::shared_ptr<RevocationStore> detached(FloorView view, std::filesystem::path path = {});

    struct Listener {
        std::uint64_t id;
        std::shared_ptr<FloorListener> callback;
        std::shared_ptr<RevocationSubscription::Guard> guard;
    };

  private:
    friend class RevocationSubscription;
    struct Private {};

  public:
    RevocationStore(Private, std::filesystem::path path, SidecarIdentity sidecar, FloorView view);

  private:
    // Merges `reread` upward into the live view; the keys that rose.
    std::vector<FloorChange> republish(FloorView reread);
    void remove_listener(std::uint64_t id);

    std::filesystem::path path_;
    SidecarIdentity sidecar_;
    mutable std::shared_mutex view_lock_;
    std::shared_ptr<const FloorView> view_;
    mutable std::mutex publish_lock_;
    std::uint64_t publish_generation_ = 0;  // under view_lock_
    bool publish_overflowed_ = false;       // under view_lock_
    mutable std::shared_mutex listeners_lock_;
    std::vector<Listener> listeners_;
    std::uint64_t next_listener_ = 1;
};

// The process-wide poison marks: set by the writer of a state file after a
// durability-uncertain write, asked before relying on a store, cleared by
// the next locked reread.
void mark_revocation_poisoned(const std::filesystem::path& canonical_path, SidecarIdentity sidecar);
bool revocation_poisoned(const std::filesystem::path& canonical_path, SidecarIdentity sidecar);

// Parses a whole state file; `path` names it in errors.
Result<FloorView, RevocationStateError> parse_revocation_state(std::string_view text, const std::string& path);

}  // namespace zor::mesh
