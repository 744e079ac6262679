#include "mesh/authority/revocation_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/json_read.h"
#include "mesh/authority/record_json.h"

namespace zor::mesh {

namespace fs = std::filesystem;

struct RevocationSubscription::Guard {
    std::mutex m;
    std::condition_variable idle;
    bool closed = false;
    std::size_t in_flight = 0;
};

namespace {

// The guards whose callbacks run on this thread, innermost last.
thread_local std::vector<const RevocationSubscription::Guard*> t_active_guards;

// A state file larger than this is refused unread: no real floor set comes
// near it, and the reader must not grow with a size a file claims.
constexpr std::size_t kStateFileLimit = 64u << 20;

struct Registry {
    std::mutex m;
    std::unordered_map<std::string, std::weak_ptr<RevocationStore>> stores;
    std::unordered_map<std::string, SidecarIdentity> bindings;
};
Registry& registry() {
    static Registry r;
    return r;
}

struct PoisonMarks {
    std::mutex m;
    std::set<std::string> paths;
    std::set<std::pair<dev_t, ino_t>> sidecars;
};
PoisonMarks& poison_marks() {
    static PoisonMarks p;
    return p;
}

void clear_poison(const fs::path& path, SidecarIdentity sidecar) {
    PoisonMarks& p = poison_marks();
    std::lock_guard lock(p.m);
    p.paths.erase(path.string());
    p.sidecars.erase({sidecar.device, sidecar.inode});
}

void invoke(const RevocationStore::Listener& l, std::span<const FloorChange> changes) {
    RevocationSubscription::Guard& g = *l.guard;
    {
        std::lock_guard lock(g.m);
        if (g.closed) return;
        ++g.in_flight;
    }
    t_active_guards.push_back(&g);
    struct Exit {
        RevocationSubscription::Guard& g;
        ~Exit() {
            auto it = std::find(t_active_guards.rbegin(), t_active_guards.rend(), &g);
            if (it != t_active_guards.rend()) t_active_guards.erase(std::next(it).base());
            std::lock_guard lock(g.m);
            if (--g.in_flight == 0) g.idle.notify_all();
        }
    } exit{g};
    (*l.callback)(changes);
}

}  // namespace

FloorKey floor_key(const AuthorityId32& org, const AuthorityId32& member) {
    FloorKey k;
    std::memcpy(k.data(), org.data(), 32);
    std::memcpy(k.data() + 32, member.data(), 32);
    return k;
}

// ---- subscriptions

RevocationSubscription& RevocationSubscription::operator=(RevocationSubscription&& o) noexcept {
    if (this != &o) {
        reset();
        store_ = std::move(o.store_);
        id_ = o.id_;
        guard_ = std::move(o.guard_);
    }
    return *this;
}

void RevocationSubscription::reset() {
    if (!guard_) return;
    {
        std::unique_lock lock(guard_->m);
        guard_->closed = true;
        const bool inside = std::find(t_active_guards.begin(), t_active_guards.end(), guard_.get()) !=
                            t_active_guards.end();
        if (!inside) guard_->idle.wait(lock, [&] { return guard_->in_flight == 0; });
    }
    if (auto store = store_.lock()) store->remove_listener(id_);
    store_.reset();
    guard_.reset();
}

// ---- store

RevocationStore::RevocationStore(Private, fs::path path, SidecarIdentity sidecar, FloorView view)
    : path_(std::move(path)), sidecar_(sidecar), view_(std::make_shared<const FloorView>(std::move(view))) {}

std::shared_ptr<RevocationStore> RevocationStore::detached(FloorView view, fs::path path) {
    return std::make_shared<RevocationStore>(Private{}, std::move(path), SidecarIdentity{}, std::move(view));
}

std::shared_ptr<const FloorView> RevocationStore::view() const {
    std::shared_lock lock(view_lock_);
    return view_;
}

std::optional<std::uint32_t> RevocationStore::floor(const AuthorityId32& org, const AuthorityId32& member) const {
    const auto v = view();
    auto it = v->find(floor_key(org, member));
    if (it == v->end()) return std::nullopt;
    return it->second;
}

std::uint64_t RevocationStore::publish_generation() const {
    std::shared_lock lock(view_lock_);
    return publish_generation_;
}

bool RevocationStore::publish_overflowed() const {
    std::shared_lock lock(view_lock_);
    return publish_overflowed_;
}

bool RevocationStore::lower_than(const FloorView& other) const {
    const auto mine = view();
    for (const auto& [key, floor] : other) {
        auto it = mine->find(key);
        if (it == mine->end() ? floor > 0 : it->second < floor) return true;
    }
    return false;
}

RevocationStore::Snapshot RevocationStore::snapshot() const {
    std::shared_lock lock(view_lock_);
    return Snapshot{view_, publish_generation_, publish_overflowed_};
}

std::vector<FloorChange> RevocationStore::republish(FloorView reread) {
    std::lock_guard publish(publish_lock_);
    std::unique_lock lock(view_lock_);
    std::vector<FloorChange> rose;
    for (const auto& [key, floor] : *view_) {
        auto [it, fresh] = reread.emplace(key, floor);
        if (!fresh) it->second = std::max(it->second, floor);
    }
    for (const auto& [key, floor] : reread) {
        auto live = view_->find(key);
        if (live == view_->end() || floor > live->second) {
            FloorChange c;
            std::memcpy(c.org.data(), key.data(), 32);
            std::memcpy(c.member.data(), key.data() + 32, 32);
            c.floor = floor;
            rose.push_back(c);
        }
    }
    view_ = std::make_shared<const FloorView>(std::move(reread));
    if (publish_generation_ == std::numeric_limits<std::uint64_t>::max())
        publish_overflowed_ = true;
    else
        ++publish_generation_;
    return rose;
}

RevocationSubscription RevocationStore::subscribe(FloorListener listener) {
    RevocationSubscription sub;
    sub.store_ = weak_from_this();
    sub.guard_ = std::make_shared<RevocationSubscription::Guard>();
    std::unique_lock lock(listeners_lock_);
    sub.id_ = next_listener_++;
    listeners_.push_back({sub.id_, std::make_shared<FloorListener>(std::move(listener)), sub.guard_});
    lock.unlock();
    return sub;
}

void RevocationStore::remove_listener(std::uint64_t id) {
    std::vector<Listener> removed;
    {
        std::unique_lock lock(listeners_lock_);
        auto it = std::stable_partition(listeners_.begin(), listeners_.end(),
                                        [&](const Listener& l) { return l.id != id; });
        removed.assign(std::make_move_iterator(it), std::make_move_iterator(listeners_.end()));
        listeners_.erase(it, listeners_.end());
    }
    // The callbacks are released here, outside the lock.
}

void RevocationStore::notify(std::span<const FloorChange> changes) const {
    std::vector<Listener> copy;
    {
        std::shared_lock lock(listeners_lock_);
        copy = listeners_;
    }
    for (const Listener& l : copy) invoke(l, changes);
}

// ---- poison marks

void mark_revocation_poisoned(const fs::path& canonical_path, SidecarIdentity sidecar) {
    PoisonMarks& p = poison_marks();
    std::lock_guard lock(p.m);
    p.paths.insert(canonical_path.string());
    p.sidecars.insert({sidecar.device, sidecar.inode});
}

bool revocation_poisoned(const fs::path& canonical_path, SidecarIdentity sidecar) {
    PoisonMarks& p = poison_marks();
    std::lock_guard lock(p.m);
    return p.paths.contains(canonical_path.string()) || p.sidecars.contains({sidecar.device, sidecar.inode});
}

// ---- the state file

Result<FloorView, RevocationStateError> parse_revocation_state(std::string_view text, const std::string& path) {
    using RK = RevocationStateError::Kind;
    auto corrupt = [&](std::string detail) { return RevocationStateError::of(RK::Corrupt, path, std::move(detail)); };
    auto doc = json_read(text);
    if (!doc) return Err(corrupt(doc.error().display()));
    static constexpr std::string_view kFileFields[] = {"version", "floors"};
    auto file = detail::record_fields(*doc, "PersistedStateFile", kFileFields, 2);
    if (!file) return Err(corrupt(file.error()));
    auto version = detail::json_uint((*file)[0], 32);
    if (!version) return Err(corrupt(version.error()));
    const detail::Json& floors = (*file)[1];
    if (!floors.is_array()) return Err(corrupt("invalid type: expected a sequence of PersistedFloor"));
    FloorView view;
    static constexpr std::string_view kFloorFields[] = {"org", "member", "floor"};
    // The whole document is read before the version is judged, as a
    // derived reader would; a newer version is then refused unread.
    std::vector<std::pair<FloorKey, std::uint32_t>> parsed;
    for (const auto& rec : floors) {
        auto f = detail::record_fields(rec, "PersistedFloor", kFloorFields, 3);
        if (!f) return Err(corrupt(f.error()));
        auto org = detail::json_hex32((*f)[0], "org_id must be 32 bytes");
        if (!org) return Err(corrupt(org.error()));
        auto member = detail::json_hex32((*f)[1], "entity_id must be 32 bytes");
        if (!member) return Err(corrupt(member.error()));
        auto floor = detail::json_uint((*f)[2], 32);
        if (!floor) return Err(corrupt(floor.error()));
        parsed.emplace_back(floor_key(*org, *member), static_cast<std::uint32_t>(*floor));
    }
    if (*version != RevocationStateError::kSupportedVersion)
        return Err(RevocationStateError::unsupported(path, static_cast<std::uint32_t>(*version)));
    for (const auto& [key, floor] : parsed) {
        if (floor == 0) continue;
        if (!view.emplace(key, floor).second) return Err(corrupt("duplicate (org, member) floor entry"));
    }
    return view;
}

Result<std::shared_ptr<RevocationStore>, RevocationStateError> RevocationStore::load(const fs::path& backing) {
    using RK = RevocationStateError::Kind;
    const std::string shown = backing.string();
    if (!backing.has_filename()) return Err(RevocationStateError::io(shown, "backing path has no final component"));
    const fs::path parent = backing.has_parent_path() ? backing.parent_path() : fs::path(".");
    std::error_code ec;
    const fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec) return Err(RevocationStateError::io(shown, "cannot canonicalize parent directory: " + ec.message()));
    const fs::path canonical = canonical_parent / backing.filename();

    if (auto probe = open_authority_file(canonical); !probe && probe.error().kind != IoError::Kind::NotFound)
        return Err(RevocationStateError::io(
            shown, "refusing non-regular backing path (symlink/FIFO/other): " + probe.error().display()));

    fs::path sidecar_path = canonical;
    sidecar_path += ".lock";
    auto sidecar = lock_sidecar(sidecar_path);
    if (!sidecar) {
        RevocationStateError e = sidecar.error();
        e.path = shown;
        return Err(std::move(e));
    }
    const bool was_poisoned = revocation_poisoned(canonical, sidecar->identity);

    auto file = open_authority_file(canonical);
    if (!file) {
        if (file.error().kind == IoError::Kind::NotFound) return Err(RevocationStateError::of(RK::Missing, shown));
        return Err(RevocationStateError::io(shown, file.error().display()));
    }
    auto bytes = file->read_to_end(kStateFileLimit + 1);
    if (!bytes) return Err(RevocationStateError::io(shown, bytes.error().display()));
    if (bytes->size() > kStateFileLimit)
        return Err(RevocationStateError::of(RK::Corrupt, shown, "state file is larger than 64 MiB"));
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto view = parse_revocation_state(text, shown);
    if (!view) return Err(view.error());

    std::shared_ptr<RevocationStore> store;
    std::vector<FloorChange> rose;
    {
        Registry& r = registry();
        std::lock_guard lock(r.m);
        for (auto it = r.stores.begin(); it != r.stores.end();)
            it = it->second.expired() ? r.stores.erase(it) : std::next(it);
        for (auto it = r.bindings.begin(); it != r.bindings.end();)
            it = r.stores.contains(it->first) ? std::next(it) : r.bindings.erase(it);
        const std::string key = canonical.string();
        if (auto bound = r.bindings.find(key); bound != r.bindings.end() && bound->second != sidecar->identity)
            return Err(RevocationStateError::of(RK::SidecarIdentityChanged, shown));
        r.bindings[key] = sidecar->identity;
        if (auto live = r.stores.find(key); live != r.stores.end()) store = live->second.lock();
        if (store) {
            rose = store->republish(std::move(*view));
        } else {
            store = std::make_shared<RevocationStore>(Private{}, canonical, sidecar->identity, std::move(*view));
            r.stores[key] = store;
        }
    }
    if (was_poisoned) clear_poison(canonical, sidecar->identity);
    sidecar->file = platform::File();  // releases the lock
    if (!rose.empty()) store->notify(rose);
    if (was_poisoned) store->notify({});
    return store;
}

}  // namespace zor::mesh
