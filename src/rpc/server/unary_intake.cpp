#include "rpc/server/unary_intake.h"

#include "base/endian.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "platform/random.h"

#include <algorithm>
#include <array>

namespace zor::rpc {

namespace {

// Keys come from callers: the hash is keyed per process so no caller can
// aim its call ids at one bucket.
const std::uint64_t kKeySeed = platform::random_u64();

RpcResponse refusal(RpcStatus status, std::string_view text) {
    RpcResponse r;
    r.status = status;
    r.body = Bytes::copy_from(text);
    return r;
}

}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lo(x) == lo(y);
           });
}

std::size_t CallKeyHash::operator()(const CallKey& k) const noexcept {
    std::array<std::uint8_t, 40> buf;
    store_le<std::uint64_t>(buf.data(), kKeySeed);
    store_le<std::uint64_t>(buf.data() + 8, k.sender_origin);
    store_le<std::uint64_t>(buf.data() + 16, k.channel_word);
    store_le<std::uint64_t>(buf.data() + 24, k.word4);
    store_le<std::uint64_t>(buf.data() + 32, k.call_id);
    return static_cast<std::size_t>(siphash13_zero_key(buf));
}

bool InFlightCalls::contains(const CallKey& k) const {
    std::lock_guard lk(mu_);
    return calls_.contains(k);
}

void InFlightCalls::insert(const CallKey& k, std::shared_ptr<RpcCallContext> ctx) {
    std::shared_ptr<RpcCallContext> replaced;  // dropped after the lock
    std::lock_guard lk(mu_);
    auto& slot = calls_[k];
    replaced = std::exchange(slot, std::move(ctx));
}

std::shared_ptr<RpcCallContext> InFlightCalls::remove(const CallKey& k) {
    std::lock_guard lk(mu_);
    auto it = calls_.find(k);
    if (it == calls_.end()) return nullptr;
    auto ctx = std::move(it->second);
    calls_.erase(it);
    return ctx;
}

bool InFlightCalls::remove_if(const CallKey& k, const RpcCallContext* ctx) {
    std::shared_ptr<RpcCallContext> removed;
    std::lock_guard lk(mu_);
    auto it = calls_.find(k);
    if (it == calls_.end() || it->second.get() != ctx) return false;
    removed = std::move(it->second);
    calls_.erase(it);
    return true;
}

std::size_t InFlightCalls::size() const {
    std::lock_guard lk(mu_);
    return calls_.size();
}

void EarlyCancels::remember(const CallKey& k, std::optional<std::uint64_t> now_ns) {
    const std::uint64_t now = now_ns.value_or(0);
    std::erase_if(arrivals_, [now](const auto& e) { return now > e.second && now - e.second > kMaxAgeNs; });
    if (arrivals_.size() >= kCapacity) {
        auto oldest = std::min_element(arrivals_.begin(), arrivals_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        arrivals_.erase(oldest);
    }
    arrivals_[k] = now;
}

bool EarlyCancels::take(const CallKey& k, std::optional<std::uint64_t> now_ns) {
    auto it = arrivals_.find(k);
    if (it == arrivals_.end()) return false;
    const std::uint64_t at = it->second;
    arrivals_.erase(it);
    if (!now_ns) return true;
    return *now_ns <= at || *now_ns - at <= kMaxAgeNs;
}

std::optional<TraceContext> extract_trace_context(const RpcRequest& r) {
    std::optional<std::string> parent;
    std::optional<std::string> state;
    for (const auto& h : r.headers) {
        if (!is_valid_utf8(h.value)) continue;
        if (iequals_ascii(h.name, "traceparent")) parent = h.value;
        else if (iequals_ascii(h.name, "tracestate")) state = h.value;
    }
    if (!parent) return std::nullopt;
    return TraceContext{std::move(*parent), state.value_or(std::string{})};
}

bool deadline_passed_on_landing(std::uint64_t deadline_ns, std::optional<std::uint64_t> now_ns) {
    if (deadline_ns == 0 || !now_ns) return false;
    constexpr std::uint64_t kGraceNs = 10'000'000'000ull;
    const std::uint64_t floor = *now_ns > kGraceNs ? *now_ns - kGraceNs : 0;
    return deadline_ns < floor;
}

UnaryIntakeResult UnaryIntake::on_request(Bytes body, const CallKey& key, std::shared_ptr<RpcCallContext> org_context,
                                          std::optional<std::uint64_t> now_ns) {
    auto decoded = RpcRequest::decode(std::move(body));
    if (!decoded) return refusal(RpcStatus::Kind::MalformedRequest, "malformed request: " + decoded.error().display());
    RpcRequest req = std::move(*decoded);
    if (org_context) {
        std::erase_if(req.headers, [](const RpcHeader& h) { return h.name == kOrgAdmissionHeader; });
    }
    if (deadline_passed_on_landing(req.deadline_ns, now_ns))
        return refusal(RpcStatus::Kind::DeadlineExceeded, kDeadlineOnLandingText);
    if (in_flight_->contains(key)) return refusal(RpcStatus::Kind::Internal, kDuplicateCallText);
    auto ctx = org_context ? std::move(org_context) : std::make_shared<RpcCallContext>();
    in_flight_->insert(key, ctx);
    if (early_.take(key, now_ns)) ctx->cancel();
    AdmittedUnaryCall call;
    if (req.flags & FLAG_RPC_TRACE_CONTEXT) call.trace = extract_trace_context(req);
    call.accepts_fragments = (req.flags & FLAG_RPC_ACCEPTS_FRAGMENTS) != 0;
    call.request = std::move(req);
    call.context = std::move(ctx);
    return call;
}

void UnaryIntake::on_cancel(const CallKey& key, std::optional<std::uint64_t> now_ns) {
    if (auto ctx = in_flight_->remove(key)) {
        ctx->cancel();
        return;
    }
    early_.remember(key, now_ns);
}

}  // namespace zor::rpc
