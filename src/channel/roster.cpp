#include "channel/roster.h"

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <thread>

#include "platform/cpu.h"

namespace zor::channel {

namespace {

// Writers of a group's member list are rare and short (one copy of a small
// list), so a spin lock that yields is enough.
class WriterLock {
 public:
  explicit WriterLock(QueueGroup& g) : flag_(g.writer_lock) {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~WriterLock() { flag_.clear(std::memory_order_release); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  std::atomic_flag& flag_;
};

bool list_contains(const std::vector<uint64_t>& list, uint64_t node) {
  return std::find(list.begin(), list.end(), node) != list.end();
}

// The group that holds the node, or none. A node is in at most one group of a
// channel, so the first found is the one.
std::optional<std::string> group_of(const ChannelMembers& m, uint64_t node) {
  std::optional<std::string> found;
  m.queue_groups.for_each([&](const std::string& name, const std::shared_ptr<QueueGroup>& g) {
    if (!found && list_contains(*g->load(), node)) found = name;
  });
  return found;
}

}  // namespace

bool remove_membership(ChannelMembers& m, uint64_t node) {
  if (m.direct.remove(node)) return true;
  std::optional<std::string> emptied;
  bool removed = false;
  m.queue_groups.for_each([&](const std::string& name, const std::shared_ptr<QueueGroup>& g) {
    if (removed) return;
    WriterLock lock(*g);
    auto cur = g->load();
    auto it = std::find(cur->begin(), cur->end(), node);
    if (it == cur->end()) return;
    auto next = std::make_shared<std::vector<uint64_t>>(*cur);
    (*next)[static_cast<size_t>(it - cur->begin())] = next->back();
    next->pop_back();
    if (next->empty()) emptied = name;
    g->members.store(std::move(next));
    removed = true;
  });
  // The group's shard is write-locked only after the walk released its read
  // lock; a member that joined in between keeps the group.
  if (emptied) {
    m.queue_groups.remove_if(*emptied, [](const std::shared_ptr<QueueGroup>& g) { return g->load()->empty(); });
  }
  return removed;
}

bool is_empty(const ChannelMembers& m) {
  if (!m.direct.empty()) return false;
  bool any = false;
  m.queue_groups.for_each([&](const std::string&, const std::shared_ptr<QueueGroup>& g) {
    if (!g->load()->empty()) any = true;
  });
  return !any;
}

SubscriberRoster::SubscriberRoster()
    : by_channel_(platform::default_shard_count()), by_node_(platform::default_shard_count()) {}

void SubscriberRoster::add(const ChannelKey& key, uint64_t node, std::optional<std::string_view> group) {
  by_channel_.entry(key, [&](auto& e) {
    auto& members = *e.or_insert_with([] { return std::make_shared<ChannelMembers>(); });
    std::optional<std::optional<std::string>> current;  // outer: a member at all; inner: its group
    if (members.direct.contains(node)) {
      current.emplace(std::nullopt);
    } else if (auto g = group_of(members, node)) {
      current.emplace(std::move(*g));
    }
    if (current) {
      const bool same = current->has_value() == group.has_value() && (!group || **current == *group);
      if (same) return;
      remove_membership(members, node);
    }
    if (!group) {
      members.direct.insert(node, Unit{});
      return;
    }
    std::shared_ptr<QueueGroup> g;
    members.queue_groups.entry(std::string(*group), [&](auto& ge) {
      g = ge.or_insert_with([] { return std::make_shared<QueueGroup>(); });
    });
    WriterLock lock(*g);
    auto cur = g->load();
    if (list_contains(*cur, node)) return;
    auto next = std::make_shared<std::vector<uint64_t>>(*cur);
    next->push_back(node);
    g->members.store(std::move(next));
  });
  by_node_.entry(node, [&](auto& e) {
    e.or_insert_with([] { return std::make_shared<ConcurrentSet<ChannelKey>>(kInnerSetShards); })
        ->insert(key, Unit{});
  });
}

void SubscriberRoster::remove(const ChannelKey& key, uint64_t node) {
  by_channel_.read(key, [&](const std::shared_ptr<ChannelMembers>& m) { remove_membership(*m, node); });
  by_node_.read(node, [&](const std::shared_ptr<ConcurrentSet<ChannelKey>>& keys) { keys->remove(key); });
  by_channel_.remove_if(key, [](const std::shared_ptr<ChannelMembers>& m) { return is_empty(*m); });
  by_node_.remove_if(node, [](const std::shared_ptr<ConcurrentSet<ChannelKey>>& keys) { return keys->empty(); });
}

std::vector<ChannelKey> SubscriberRoster::remove_node(uint64_t node) {
  auto set = by_node_.remove(node);
  if (!set) return {};
  std::vector<ChannelKey> keys;
  (*set)->for_each([&](const ChannelKey& k, const Unit&) { keys.push_back(k); });
  for (const auto& key : keys) {
    by_channel_.read(key, [&](const std::shared_ptr<ChannelMembers>& m) { remove_membership(*m, node); });
    by_channel_.remove_if(key, [](const std::shared_ptr<ChannelMembers>& m) { return is_empty(*m); });
  }
  return keys;
}

std::vector<uint64_t> SubscriberRoster::publish_targets(const ChannelKey& key) const {
  std::vector<uint64_t> out;
  by_channel_.read(key, [&](const std::shared_ptr<ChannelMembers>& m) {
    m->direct.for_each([&](const uint64_t& id, const Unit&) { out.push_back(id); });
    // Duplicates are searched linearly while the result is small; once a
    // pick brings it to 32 ids, an index of the result takes over.
    std::optional<boost::unordered_flat_set<uint64_t, identity::RandomKeyedHash>> index;
    m->queue_groups.for_each([&](const std::string&, const std::shared_ptr<QueueGroup>& g) {
      const auto list = g->load();
      if (list->empty()) return;
      const uint64_t turn = g->next.fetch_add(1, std::memory_order_relaxed);
      const uint64_t pick = (*list)[turn % list->size()];
      if (index) {
        if (index->insert(pick).second) out.push_back(pick);
        return;
      }
      if (list_contains(out, pick)) return;
      out.push_back(pick);
      if (out.size() >= 32) {
        index.emplace(out.begin(), out.end());
      }
    });
  });
  return out;
}

std::vector<ChannelKey> SubscriberRoster::channels_of(uint64_t node) const {
  std::vector<ChannelKey> keys;
  by_node_.read(node, [&](const std::shared_ptr<ConcurrentSet<ChannelKey>>& set) {
    set->for_each([&](const ChannelKey& k, const Unit&) { keys.push_back(k); });
  });
  return keys;
}

}  // namespace zor::channel
