#include "rpc/server/upload_grants.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair (a known false positive: both sides are awaitable_frame_base's own).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/endian.h"
#include "channel/name.h"
#include "rpc/serve/service_names.h"
#include "rpc/wire/frame.h"
#include "rt/runtime.h"
#include "wire/channel_key.h"

#include <limits>

namespace zor::rpc {

Bytes build_upload_grant_frame(std::uint64_t local_origin, std::uint64_t call_id, std::uint32_t credits) {
    BytesMut out;
    out.resize(kRpcMetaLen + 12);
    RpcFrameHeader meta;
    meta.kind = static_cast<std::uint8_t>(RpcFrameKind::UploadGrant);
    meta.origin = local_origin;
    meta.call_id = call_id;
    write_rpc_meta(out.data(), meta);
    store_le(out.data() + kRpcMetaLen, call_id);
    store_be(out.data() + kRpcMetaLen + 8, credits);
    return out.freeze();
}

std::vector<UploadGrantRequest> coalesce_upload_grants(const std::vector<UploadGrantRequest>& batch) {
    // Batches are what queued up while one batch was sent: small, so a
    // linear search keeps first-appearance order without a second index.
    std::vector<UploadGrantRequest> out;
    for (const UploadGrantRequest& r : batch) {
        auto it = std::find_if(out.begin(), out.end(), [&](const UploadGrantRequest& e) {
            return e.reply_target == r.reply_target && e.caller_origin == r.caller_origin && e.call_id == r.call_id;
        });
        if (it == out.end()) {
            out.push_back(r);
            continue;
        }
        const std::uint64_t sum = std::uint64_t{it->credits} + r.credits;
        it->credits = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    }
    return out;
}

rt::Task<void> run_upload_grant_batcher(rt::mpsc::Receiver<UploadGrantRequest> queue,
                                        std::shared_ptr<ReplyTransport> transport, std::string service,
                                        std::uint64_t local_origin) {
    for (;;) {
        std::optional<UploadGrantRequest> first = co_await queue.recv();
        if (!first) co_return;
        std::vector<UploadGrantRequest> batch{*first};
        for (;;) {
            auto more = queue.try_recv();
            if (!more) break;
            batch.push_back(*more);
        }
        for (const UploadGrantRequest& g : coalesce_upload_grants(batch)) {
            auto name = channel::ChannelName::make(reply_channel_name(service, g.caller_origin));
            if (!name) continue;
            ReplyJob job;
            if (g.reply_target != 0) job.target = g.reply_target;
            job.channel = std::string(name->str());
            job.frame = build_upload_grant_frame(local_origin, g.call_id, g.credits);
            job.caller = g.caller_origin;
            job.call_id = g.call_id;
            job.channel_hash = wire::channel_hash(name->str());
            job.routing_word = job.channel_hash | (std::uint64_t{1} << 48);
            auto sending = send_response(transport, std::move(job), g.reply_target != 0);
            (void)co_await std::move(sending);
        }
    }
}

UploadGrantHook spawn_upload_grant_batcher(std::shared_ptr<ReplyTransport> transport, std::string service,
                                           std::uint64_t local_origin) {
    auto [tx, rx] = rt::mpsc::unbounded<UploadGrantRequest>();
    (void)rt::spawn(run_upload_grant_batcher(std::move(rx), std::move(transport), std::move(service), local_origin));
    return UploadGrantHook(std::move(tx));
}

}  // namespace zor::rpc
