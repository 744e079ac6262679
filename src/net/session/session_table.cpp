#include "net/session/session_table.h"

namespace zor::net::session {

void SessionTable::insert(SessionRegistration r) {
  std::lock_guard<std::mutex> lk(lock_);
  const uint64_t id = r.session->session_id();
  sessions_.insert_or_assign(id, std::move(r));
  journal_locked(id, version_.fetch_add(1, std::memory_order_release) + 1);
}

bool SessionTable::remove(uint64_t session_id) {
  std::lock_guard<std::mutex> lk(lock_);
  if (sessions_.erase(session_id) == 0) return false;
  journal_locked(session_id, version_.fetch_add(1, std::memory_order_release) + 1);
  return true;
}

void SessionTable::journal_locked(uint64_t session_id, uint64_t version) {
  if (journal_.size() >= kJournal) journal_.pop_front();
  journal_.emplace_back(version, session_id);
}

SessionTable::Changes SessionTable::changes_since(uint64_t seen) const {
  std::lock_guard<std::mutex> lk(lock_);
  Changes out;
  out.version = version_.load(std::memory_order_relaxed);
  if (seen == out.version) return out;
  // The journal holds every change after version v only when its oldest
  // entry is the change to v + 1 (or an older one).
  if (seen > out.version || journal_.empty() || journal_.front().first > seen + 1) {
    std::vector<SessionRegistration> all;
    all.reserve(sessions_.size());
    for (const auto& [id, r] : sessions_) all.push_back(r);
    out.whole = std::move(all);
    return out;
  }
  // Versions in the journal rise by one per entry: the first change after
  // `seen` is found by arithmetic.
  const size_t first = static_cast<size_t>(seen + 1 - journal_.front().first);
  out.changed.reserve(journal_.size() - first);
  for (size_t i = first; i < journal_.size(); ++i) {
    const uint64_t id = journal_[i].second;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      out.changed.emplace_back(id, std::nullopt);
    } else {
      out.changed.emplace_back(id, it->second);
    }
  }
  return out;
}

size_t SessionTable::size() const {
  std::lock_guard<std::mutex> lk(lock_);
  return sessions_.size();
}

std::pair<std::vector<SessionRegistration>, uint64_t> SessionTable::snapshot() const {
  std::lock_guard<std::mutex> lk(lock_);
  std::vector<SessionRegistration> out;
  out.reserve(sessions_.size());
  for (const auto& [id, r] : sessions_) out.push_back(r);
  return {std::move(out), version_.load(std::memory_order_relaxed)};
}

}  // namespace zor::net::session
