#include "querda/chain_reader.h"

namespace zor::querda {

void ChainReader::visit_range(uint64_t origin, uint64_t start, uint64_t end,
                              const std::function<void(uint64_t, const Bytes&)>& visit) const {
  for (const auto& [seq, payload] : read_range(origin, start, end)) visit(seq, payload);
}

void InMemoryChainReader::append(uint64_t origin, uint64_t seq, Bytes payload) {
  std::lock_guard lock(mu_);
  chains_[origin].insert_or_assign(seq, std::move(payload));
  ++appends_;
}

std::optional<Bytes> InMemoryChainReader::read_at(uint64_t origin, uint64_t seq) const {
  std::lock_guard lock(mu_);
  auto c = chains_.find(origin);
  if (c == chains_.end()) return std::nullopt;
  auto e = c->second.find(seq);
  if (e == c->second.end()) return std::nullopt;
  return e->second;
}

std::vector<std::pair<uint64_t, Bytes>> InMemoryChainReader::read_range(uint64_t origin, uint64_t start,
                                                                        uint64_t end) const {
  std::vector<std::pair<uint64_t, Bytes>> out;
  if (start >= end) return out;
  std::lock_guard lock(mu_);
  auto c = chains_.find(origin);
  if (c == chains_.end()) return out;
  for (auto it = c->second.lower_bound(start); it != c->second.end() && it->first < end; ++it)
    out.emplace_back(it->first, it->second);
  return out;
}

void InMemoryChainReader::visit_range(uint64_t origin, uint64_t start, uint64_t end,
                                      const std::function<void(uint64_t, const Bytes&)>& visit) const {
  if (start >= end) return;
  std::lock_guard lock(mu_);
  auto c = chains_.find(origin);
  if (c == chains_.end()) return;
  for (auto it = c->second.lower_bound(start); it != c->second.end() && it->first < end; ++it) visit(it->first, it->second);
}

std::optional<uint64_t> InMemoryChainReader::latest_seq(uint64_t origin) const {
  std::lock_guard lock(mu_);
  auto c = chains_.find(origin);
  if (c == chains_.end() || c->second.empty()) return std::nullopt;
  return c->second.rbegin()->first;
}

uint64_t InMemoryChainReader::current_epoch() const {
  std::lock_guard lock(mu_);
  return appends_;
}

}  // namespace zor::querda
