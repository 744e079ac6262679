#include "rpc/server/stream_intake.h"

#include "base/endian.h"
#include "base/utf8.h"

#include <algorithm>

namespace zor::rpc {

namespace {

RpcResponse stream_refusal(RpcStatus status, std::string_view text) {
    RpcResponse r;
    r.status = status;
    r.headers.push_back(RpcHeader{std::string(kStreamingHeader), "end"});
    r.body = Bytes::copy_from(text);
    return r;
}

}  // namespace

std::optional<std::uint32_t> parse_window_header(const RpcHeaders& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (!iequals_ascii(h.name, name)) continue;
        std::string_view v = h.value;
        if (!is_valid_utf8(v)) return std::nullopt;
        if (!v.empty() && v.front() == '+') v.remove_prefix(1);
        if (v.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            if (n > UINT32_MAX) return std::nullopt;
        }
        return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parse_request_grant(std::span<const std::uint8_t> frame) {
    if (frame.size() != 36) return std::nullopt;
    const std::uint32_t credit = load_be<std::uint32_t>(frame.data() + 32);
    if (credit == 0) return std::nullopt;
    return credit;
}

std::optional<std::uint64_t> deadline_remaining_ns(std::uint64_t deadline_ns, std::optional<std::uint64_t> now_ns) {
    if (deadline_ns == 0) return std::nullopt;
    if (!now_ns) return deadline_ns;
    return deadline_ns > *now_ns ? deadline_ns - *now_ns : 0;
}

void StreamCallSlot::set_handler_result(mesh::CallOutcome result) {
    std::lock_guard lk(mu_);
    if (!taken_) handler_result_ = std::move(result);
}

mesh::CallOutcome StreamCallSlot::take_handler_result() {
    std::lock_guard lk(mu_);
    if (!outcome_) {
        outcome_ = handler_result_ ? std::move(*handler_result_)
                                   : mesh::CallOutcome::of(mesh::CallOutcome::Kind::ResponsePumpFailed);
        handler_result_.reset();
        taken_ = true;
    }
    return *outcome_;
}

bool StreamCallSlot::set_outcome(mesh::CallOutcome o) {
    std::lock_guard lk(mu_);
    if (outcome_) return false;
    outcome_ = std::move(o);
    return true;
}

std::optional<mesh::CallOutcome> StreamCallSlot::outcome() const {
    std::lock_guard lk(mu_);
    return outcome_;
}

bool StreamCallSlot::ended() const {
    std::lock_guard lk(mu_);
    return outcome_.has_value() || taken_;
}

bool StreamCallTables::in_flight(const CallKey& k) const {
    std::lock_guard lk(in_flight_mu_);
    return in_flight_.contains(k);
}

void StreamCallTables::insert_in_flight(const CallKey& k, std::shared_ptr<RpcCallContext> ctx) {
    std::shared_ptr<RpcCallContext> old;
    std::lock_guard lk(in_flight_mu_);
    old = std::exchange(in_flight_[k], std::move(ctx));
}

std::shared_ptr<RpcCallContext> StreamCallTables::take_in_flight(const CallKey& k) {
    std::lock_guard lk(in_flight_mu_);
    auto it = in_flight_.find(k);
    if (it == in_flight_.end()) return nullptr;
    auto ctx = std::move(it->second);
    in_flight_.erase(it);
    return ctx;
}

std::shared_ptr<RpcCallContext> StreamCallTables::find_in_flight(const CallKey& k) const {
    std::lock_guard lk(in_flight_mu_);
    auto it = in_flight_.find(k);
    return it == in_flight_.end() ? nullptr : it->second;
}

std::vector<CallKey> StreamCallTables::in_flight_keys() const {
    std::vector<CallKey> keys;
    std::lock_guard lk(in_flight_mu_);
    keys.reserve(in_flight_.size());
    for (const auto& [k, ctx] : in_flight_) keys.push_back(k);
    return keys;
}

std::shared_ptr<rt::Semaphore> StreamCallTables::open_stream_window(const CallKey& k, std::uint32_t initial) {
    auto sem = std::make_shared<rt::Semaphore>(initial);
    std::shared_ptr<rt::Semaphore> old;
    std::lock_guard lk(window_mu_);
    old = std::exchange(windows_[k], sem);
    return sem;
}

std::shared_ptr<rt::Semaphore> StreamCallTables::take_stream_window(const CallKey& k) {
    std::lock_guard lk(window_mu_);
    auto it = windows_.find(k);
    if (it == windows_.end()) return nullptr;
    auto sem = std::move(it->second);
    windows_.erase(it);
    return sem;
}

void StreamCallTables::insert_admission(const CallKey& k, std::shared_ptr<StreamAdmissionEntry> e) {
    std::shared_ptr<StreamAdmissionEntry> old;
    std::lock_guard lk(admission_mu_);
    old = std::exchange(admissions_[k], std::move(e));
}

std::shared_ptr<StreamAdmissionEntry> StreamCallTables::find_admission(const CallKey& k) const {
    std::lock_guard lk(admission_mu_);
    auto it = admissions_.find(k);
    return it == admissions_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamAdmissionEntry> StreamCallTables::take_admission(const CallKey& k) {
    std::lock_guard lk(admission_mu_);
    auto it = admissions_.find(k);
    if (it == admissions_.end()) return nullptr;
    auto e = std::move(it->second);
    admissions_.erase(it);
    return e;
}

void StreamCallTables::remove_in_flight_if(const CallKey& k, const RpcCallContext* ctx) {
    std::shared_ptr<RpcCallContext> removed;  // released after the lock
    std::lock_guard lk(in_flight_mu_);
    auto it = in_flight_.find(k);
    if (it == in_flight_.end() || it->second.get() != ctx) return;
    removed = std::move(it->second);
    in_flight_.erase(it);
}

void StreamCallTables::remove_stream_window_if(const CallKey& k, const rt::Semaphore* window) {
    std::shared_ptr<rt::Semaphore> removed;
    std::lock_guard lk(window_mu_);
    auto it = windows_.find(k);
    if (it == windows_.end() || it->second.get() != window) return;
    removed = std::move(it->second);
    windows_.erase(it);
}

void StreamCallTables::remove_admission_if(const CallKey& k, const StreamCallSlot* slot) {
    std::shared_ptr<StreamAdmissionEntry> removed;
    std::lock_guard lk(admission_mu_);
    auto it = admissions_.find(k);
    if (it == admissions_.end() || !it->second || it->second->slot.get() != slot) return;
    removed = std::move(it->second);
    admissions_.erase(it);
}

bool StreamCallTables::grant(const CallKey& k, std::uint32_t credit) {
    std::lock_guard lk(window_mu_);
    auto it = windows_.find(k);
    if (it == windows_.end()) return false;
    if (auto e = find_admission(k); e && e->slot && e->slot->ended()) return false;
    it->second->add_permits(credit);  // wakes a waiting pump after its own lock
    return true;
}

StreamIntakeResult admit_server_stream_request(StreamCallTables& tables, Bytes body, const CallKey& key,
                                               std::optional<std::uint64_t> now_ns) {
    auto decoded = RpcRequest::decode(std::move(body));
    if (!decoded)
        return stream_refusal(RpcStatus::Kind::MalformedRequest, "malformed request: " + decoded.error().display());
    RpcRequest req = std::move(*decoded);
    if ((req.flags & (FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST)) != FLAG_RPC_STREAMING_RESPONSE)
        return stream_refusal(RpcStatus::Kind::Internal, kServerStreamFlagsText);
    if (tables.in_flight(key)) return stream_refusal(RpcStatus::Kind::Internal, kDuplicateCallText);
    AdmittedStreamCall call;
    call.context = std::make_shared<RpcCallContext>();
    tables.insert_in_flight(key, call.context);
    if (auto n = parse_window_header(req.headers, kStreamWindowHeader)) call.window = tables.open_stream_window(key, *n);
    if (req.flags & FLAG_RPC_TRACE_CONTEXT) call.trace = extract_trace_context(req);
    call.deadline_in_ns = deadline_remaining_ns(req.deadline_ns, now_ns);
    call.slot = std::make_shared<StreamCallSlot>();
    call.request = std::move(req);
    return call;
}

void cancel_server_stream(StreamCallTables& tables, const CallKey& key) {
    const auto cancelled = mesh::CallOutcome::of(mesh::CallOutcome::Kind::Cancelled);
    if (auto entry = tables.find_admission(key)) {
        if (auto ctx = tables.find_in_flight(key)) ctx->cancel();  // stays in flight
        if (entry->state) {
            entry->state->complete_call(entry->record_key, entry->handle, cancelled);
        } else if (entry->completion) {
            entry->completion->put(cancelled);
        }
        return;
    }
    if (auto ctx = tables.take_in_flight(key)) ctx->cancel();
    if (auto window = tables.take_stream_window(key)) window->close();
}

}  // namespace zor::rpc
