#include "rpc/client/reassembly.h"

#include "base/endian.h"
#include "rpc/wire/fragment.h"

#include <algorithm>
#include <cstring>

namespace zor::rpc {

bool ReassemblyBudget::try_reserve(std::uint64_t n) {
    std::uint64_t cur = reserved_.load(std::memory_order_acquire);
    for (;;) {
        if (n > limit_ || cur > limit_ - n) return false;
        if (reserved_.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel)) return true;
    }
}

ReassemblySlot::ReassemblySlot(ReassemblySlot&& o) noexcept
    : budget_(std::move(o.budget_)),
      buffer_(std::move(o.buffer_)),
      received_(std::move(o.received_)),
      remaining_(o.remaining_),
      total_(o.total_) {
    o.budget_.reset();
}

ReassemblySlot& ReassemblySlot::operator=(ReassemblySlot&& o) noexcept {
    if (this != &o) {
        clear();
        budget_ = std::move(o.budget_);
        o.budget_.reset();
        buffer_ = std::move(o.buffer_);
        received_ = std::move(o.received_);
        remaining_ = o.remaining_;
        total_ = o.total_;
    }
    return *this;
}

void ReassemblySlot::clear() {
    if (budget_) budget_->release(total_);
    budget_.reset();
    buffer_ = {};
    received_ = {};
    remaining_ = 0;
    total_ = 0;
}

bool has_fragment_header(const RpcResponse& r) {
    return std::any_of(r.headers.begin(), r.headers.end(), [](const RpcHeader& h) { return h.name == kFragmentHeader; });
}

namespace {

FragmentStep failed(std::string_view text) { return FragmentStep{FragmentStep::Kind::Failed, std::nullopt, text}; }
FragmentStep complete(RpcResponse r) { return FragmentStep{FragmentStep::Kind::Complete, std::move(r), {}}; }
FragmentStep pending() { return FragmentStep{}; }

}  // namespace

FragmentStep reassemble_fragment(ReassemblySlot& slot, const std::shared_ptr<ReassemblyBudget>& budget,
                                 RpcResponse r) {
    if (!has_fragment_header(r)) {
        if (!slot.active()) return complete(std::move(r));
        if (r.status.wire() == 0) return failed("unfragmented success interrupted fragments");
        slot.clear();  // an error response ends the assembly and is the call's result
        return complete(std::move(r));
    }
    if (r.status.wire() != 0 || r.headers.size() != 1 || r.headers[0].value.size() != 6)
        return failed("invalid fragment envelope");
    const auto* v = reinterpret_cast<const std::uint8_t*>(r.headers[0].value.data());
    const auto total = load_le<std::uint32_t>(v);
    const auto index = load_le<std::uint16_t>(v + 4);
    const std::size_t count = (std::size_t{total} + kFragmentSlice - 1) / kFragmentSlice;
    if (total == 0 || total > kLargeResponseLimit || index >= count) return failed("fragment bounds exceeded");
    const std::size_t offset = std::size_t{index} * kFragmentSlice;
    const std::size_t share = std::min<std::size_t>(total, offset + kFragmentSlice) - offset;
    if (r.body.size() != share) return failed("invalid fragment length");

    if (!slot.active()) {
        if (!budget->try_reserve(total)) return failed("aggregate reassembly budget exhausted");
        slot.budget_ = budget;
        slot.total_ = total;
        slot.buffer_.assign(total, 0);
        slot.received_.assign(count, false);
        slot.remaining_ = count;
    } else if (slot.total_ != total) {
        return failed("inconsistent fragment total");
    }

    std::uint8_t* at = slot.buffer_.data() + offset;
    if (slot.received_[index]) {
        if (std::memcmp(at, r.body.data(), share) != 0) return failed("contradictory duplicate fragment");
        return pending();  // a faithful duplicate
    }
    std::memcpy(at, r.body.data(), share);
    slot.received_[index] = true;
    if (--slot.remaining_ > 0) return pending();

    Bytes whole = Bytes::from_vector(std::move(slot.buffer_));
    slot.clear();
    auto decoded = RpcResponse::decode(whole);
    if (!decoded) return failed("malformed assembled response");
    if (decoded->encoded_len() != total) return failed("trailing assembled response bytes");
    if (has_fragment_header(*decoded)) return failed("nested fragment envelope");
    return complete(std::move(*decoded));
}

}  // namespace zor::rpc
