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

HeapSegment HeapSegment::adopt(std::vector<uint8_t>&& bytes, uint64_t dat_base) {
  HeapSegment s;
  *s.buf_ = std::move(bytes);
  s.dat_base_ = dat_base;
  advise_huge_pages(*s.buf_);
  return s;
}

HeapSegment HeapSegment::with_capacity(size_t capacity) {
  HeapSegment s;
  s.buf_->reserve(capacity);
  advise_huge_pages(*s.buf_);
  return s;
}

std::vector<uint8_t>& HeapSegment::make_mut(size_t extra) {
  if (frozen_) {
    // Only the state lock hands out new references, and it is held here: a
    // count of 1 cannot rise behind our back.
    if (buf_.use_count() != 1) {
      auto copy = std::make_shared<std::vector<uint8_t>>();
      copy->reserve(std::max(buf_->capacity(), buf_->size() + extra));
      advise_huge_pages(*copy);
      copy->assign(buf_->begin(), buf_->end());
      buf_ = std::move(copy);
    }
    frozen_ = false;
  }
  reserve_growing(*buf_, buf_->size() + extra);
  return *buf_;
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
    uint64_t start = e.payload_offset - dat_base_;
    if (start + e.payload_len > buf_->size()) return std::nullopt;
    frozen_ = true;
    payload = Bytes::from_owner(std::shared_ptr<const void>(buf_, buf_.get()), buf_->data() + start, e.payload_len);
  }
  if (payload_checksum(payload.span()) != e.checksum()) return std::nullopt;
  return VopexEvent{std::move(payload), e.seq, e.payload_offset, e.payload_len, e.checksum_word};
}

void HeapSegment::evict_prefix(uint64_t new_base) {
  if (new_base <= dat_base_) return;
  uint64_t drop = std::min<uint64_t>(new_base - dat_base_, buf_->size());
  auto rest = std::make_shared<std::vector<uint8_t>>(buf_->begin() + static_cast<ptrdiff_t>(drop), buf_->end());
  buf_ = std::move(rest);
  frozen_ = false;
  dat_base_ += drop;
}

}  // namespace zor::vopex
