#include "vopex/segment.h"

#include <sys/mman.h>

#include <algorithm>

#include "base/endian.h"

namespace zor::vopex {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Advises huge pages over the 2 MiB-aligned pages wholly inside the
// buffer's capacity past its first 2 MiB, so a small log keeps small pages
// (a hint only: failure or refusal changes nothing).
void advise_huge_pages(const std::vector<uint8_t>& v) {
  if (v.capacity() < 3 * kHugePage) return;
  const uintptr_t b = reinterpret_cast<uintptr_t>(v.data());
  const uintptr_t lo = (b + 2 * kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t hi = (b + v.capacity()) & ~(kHugePage - 1);
  if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

void reserve_growing(std::vector<uint8_t>& v, size_t need) {
  if (need <= v.capacity()) return;
  v.reserve(std::max(need, v.capacity() * 2));
  advise_huge_pages(v);
}

}  // namespace

// Payloads at least this large are kept as handed over rather than copied:
// below it the copy is cheaper than a piece of its own.
constexpr size_t kShareAtLeast = 512;

HeapSegment HeapSegment::adopt(std::vector<uint8_t>&& bytes, uint64_t dat_base) {
  HeapSegment s;
  *s.tail_ = std::move(bytes);
  s.dat_base_ = dat_base;
  advise_huge_pages(*s.tail_);
  return s;
}

HeapSegment HeapSegment::with_capacity(size_t capacity) {
  HeapSegment s;
  s.tail_->reserve(capacity);
  advise_huge_pages(*s.tail_);
  return s;
}

std::vector<uint8_t>& HeapSegment::make_mut(size_t extra) {
  if (frozen_) {
    // Only the state lock hands out new references, and it is held here: a
    // count of 1 cannot rise behind our back.
    if (tail_.use_count() != 1) {
      auto copy = std::make_shared<std::vector<uint8_t>>();
      copy->reserve(std::max(tail_->capacity(), tail_->size() + extra));
      advise_huge_pages(*copy);
      copy->assign(tail_->begin(), tail_->end());
      tail_ = std::move(copy);
    }
    frozen_ = false;
  }
  reserve_growing(*tail_, tail_->size() + extra);
  return *tail_;
}

void HeapSegment::seal_tail() {
  if (tail_->empty()) return;
  const uint8_t* data = tail_->data();
  const size_t n = tail_->size();
  pieces_.push_back(Piece{tail_pos_, Bytes::from_owner(std::shared_ptr<const void>(std::move(tail_)), data, n)});
  tail_ = std::make_shared<std::vector<uint8_t>>();
  tail_pos_ += n;
  frozen_ = false;
}

void HeapSegment::push(const Bytes& payload) {
  if (payload.size() >= kShareAtLeast && payload.retains_only_itself()) {
    seal_tail();
    pieces_.push_back(Piece{tail_pos_, payload});
    tail_pos_ += payload.size();
    return;
  }
  auto& buf = make_mut(payload.size());
  buf.insert(buf.end(), payload.begin(), payload.end());
}

void HeapSegment::truncate(uint64_t len) {
  if (len >= this->len()) return;
  const uint64_t target = pos_base_ + len;
  if (target >= tail_pos_) {
    tail_->resize(static_cast<size_t>(target - tail_pos_));
    return;
  }
  while (!pieces_.empty() && pieces_.back().pos >= target) pieces_.pop_back();
  if (!pieces_.empty()) {
    auto& last = pieces_.back();
    if (last.pos + last.bytes.size() > target) last.bytes = last.bytes.slice(0, static_cast<size_t>(target - last.pos));
  }
  tail_ = std::make_shared<std::vector<uint8_t>>();
  tail_pos_ = target;
  frozen_ = false;
}

std::deque<HeapSegment::Piece>::const_iterator HeapSegment::piece_at(uint64_t pos) const {
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), pos,
                             [](uint64_t p, const Piece& piece) { return p < piece.pos; });
  if (it != pieces_.begin() && std::prev(it)->pos + std::prev(it)->bytes.size() > pos) --it;
  return it;
}

std::vector<std::span<const uint8_t>> HeapSegment::spans_from(uint64_t from) const {
  std::vector<std::span<const uint8_t>> out;
  const uint64_t pos = pos_base_ + (std::clamp(from, dat_base_, end()) - dat_base_);
  for (auto it = piece_at(pos); it != pieces_.end(); ++it) {
    const uint64_t skip = pos > it->pos ? pos - it->pos : 0;
    out.push_back(it->bytes.span().subspan(static_cast<size_t>(skip)));
  }
  const uint64_t skip = pos > tail_pos_ ? pos - tail_pos_ : 0;
  if (skip < tail_->size()) out.push_back(std::span<const uint8_t>(*tail_).subspan(static_cast<size_t>(skip)));
  return out;
}

Bytes inline_payload(const HeapEntry& e) {
  std::vector<uint8_t> v(8);
  store_le<uint32_t>(v.data(), e.payload_offset);
  store_le<uint32_t>(v.data() + 4, e.payload_len);
  return Bytes::from_vector(std::move(v));
}

std::optional<VopexEvent> HeapSegment::event_for(const HeapEntry& e) {
  Bytes payload;
  if (e.is_inline()) {
    payload = inline_payload(e);
  } else {
    if (e.payload_offset < dat_base_) return std::nullopt;
    const uint64_t pos = e.payload_offset - dat_base_ + pos_base_;
    if (pos >= tail_pos_) {
      const uint64_t start = pos - tail_pos_;
      if (start + e.payload_len > tail_->size()) return std::nullopt;
      frozen_ = true;
      payload = Bytes::from_owner(std::shared_ptr<const void>(tail_, tail_.get()), tail_->data() + start, e.payload_len);
    } else {
      auto it = piece_at(pos);
      if (it == pieces_.end() || it->pos > pos) return std::nullopt;
      const uint64_t start = pos - it->pos;
      if (start + e.payload_len > it->bytes.size()) return std::nullopt;
      payload = it->bytes.slice(static_cast<size_t>(start), e.payload_len);
    }
  }
  if (payload_checksum(payload.span()) != e.checksum()) return std::nullopt;
  return VopexEvent{std::move(payload), e.seq, e.payload_offset, e.payload_len, e.checksum_word};
}

void HeapSegment::evict_prefix(uint64_t new_base) {
  if (new_base <= dat_base_) return;
  const uint64_t drop = std::min<uint64_t>(new_base - dat_base_, len());
  const uint64_t target = pos_base_ + drop;
  while (!pieces_.empty() && pieces_.front().pos + pieces_.front().bytes.size() <= target) pieces_.pop_front();
  if (!pieces_.empty() && pieces_.front().pos < target) {
    auto& first = pieces_.front();
    first.bytes = first.bytes.slice(static_cast<size_t>(target - first.pos));
    first.pos = target;
  }
  if (target > tail_pos_) {
    const auto cut = static_cast<ptrdiff_t>(target - tail_pos_);
    tail_ = std::make_shared<std::vector<uint8_t>>(tail_->begin() + cut, tail_->end());
    tail_pos_ = target;
    frozen_ = false;
  }
  pos_base_ = target;
  dat_base_ += drop;
}

}  // namespace zor::vopex
