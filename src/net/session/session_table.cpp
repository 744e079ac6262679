#include "net/session/session_table.h"

namespace zor::net::session {

void SessionTable::insert(SessionRegistration r) {
  std::lock_guard<std::mutex> lk(lock_);
  const uint64_t id = r.session->session_id();
  sessions_.insert_or_assign(id, std::move(r));
  version_.fetch_add(1, std::memory_order_release);
}

bool SessionTable::remove(uint64_t session_id) {
  std::lock_guard<std::mutex> lk(lock_);
  if (sessions_.erase(session_id) == 0) return false;
  version_.fetch_add(1, std::memory_order_release);
  return true;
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
