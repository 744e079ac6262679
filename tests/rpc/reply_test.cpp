// Reply publishing and the status replies: the single-packet check, the
// hash word, direct delivery with the channel fallback, fragments bound to
// their session, and the frames and reply channels of status replies; the
// order of one lane's replies whichever way they were handed on.
#include "rpc/server/reply.h"

#include "rpc/serve/reply_queue.h"
#include "rt/join.h"
#include "rt/sync.h"
#include "support/wait.h"

#include "base/endian.h"
#include "rpc/wire/fragment.h"
#include "rpc/wire/frame.h"
#include "rt/runtime.h"
#include "wire/channel_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace zor::rpc {
namespace reply_test {

struct FakeTransport : ReplyTransport {
    std::map<std::uint64_t, std::uint64_t> sessions;  // node -> session id
    std::map<std::uint64_t, std::uint64_t> origins;   // origin -> node
    struct Direct {
        std::uint64_t node, word;
        Bytes frame;
        std::optional<std::uint64_t> pinned;
    };
    std::vector<Direct> direct;
    std::vector<std::pair<std::string, Bytes>> published;

    rt::Task<Result<DirectOutcome, bus::AdapterError>> send_direct(std::uint64_t node, std::uint64_t word, Bytes frame,
                                                                   std::optional<std::uint64_t> pinned) override {
        auto it = sessions.find(node);
        if (it == sessions.end()) co_return DirectOutcome::NoSession;
        if (pinned && *pinned != it->second)
            co_return Err(bus::AdapterError::connection(std::string(kSessionRetiredText)));
        direct.push_back({node, word, std::move(frame), pinned});
        co_return DirectOutcome::Sent;
    }
    rt::Task<Result<void, bus::AdapterError>> publish(std::string channel, Bytes frame) override {
        published.emplace_back(std::move(channel), std::move(frame));
        co_return Result<void, bus::AdapterError>{};
    }
    std::optional<std::uint64_t> node_of_origin(std::uint64_t origin) const override {
        auto it = origins.find(origin);
        return it == origins.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    }
};

struct Fixture {
    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 1});
    std::shared_ptr<FakeTransport> t = std::make_shared<FakeTransport>();
    Result<void, bus::AdapterError> send(ReplyJob job, bool direct_only) {
        return runtime->block_on(send_response(t, std::move(job), direct_only));
    }
};

RpcResponse body_response(std::size_t body_len, RpcHeaders headers = {}) {
    RpcResponse r;
    r.headers = std::move(headers);
    r.body = Bytes::from_vector(std::vector<std::uint8_t>(body_len, 'b'));
    return r;
}

ReplyJob job_of(Bytes frame, std::optional<std::uint64_t> target, std::uint64_t caller = 0xC0) {
    ReplyJob j;
    j.target = target;
    j.channel = "echo.replies.00000000000000c0";
    j.frame = std::move(frame);
    j.caller = caller;
    j.call_id = 9;
    j.channel_hash = wire::channel_hash(j.channel);
    j.routing_word = j.channel_hash | (std::uint64_t{1} << 48);
    j.pinned_epoch = 5;
    return j;
}

TEST(Reply, SinglePacketCheckAtTheLimit) {
    // 24-byte header + 7-byte empty response + body: 8,096 bytes fit.
    const Bytes fits = build_response_frame(1, 9, body_response(8096 - 24 - 7));
    ASSERT_EQ(fits.size(), 8096u);
    EXPECT_EQ(*check_reply_frame_size(fits), fits);

    const Bytes over = build_response_frame(1, 9, body_response(8097 - 24 - 7));
    auto replaced = check_reply_frame_size(over);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(std::equal(over.begin(), over.begin() + 24, replaced->begin())) << "kind, origin and call id kept";
    auto r = RpcResponse::decode(replaced->slice(24));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, RpcStatus(RpcStatus::Kind::Internal));
    EXPECT_EQ(r->body.view(),
              "RPC response event of 8105 bytes exceeds the 8104-byte single-packet limit; large-response transport "
              "is not supported on this path. The handler may have completed; do not automatically retry.");

    std::vector<std::uint8_t> control(8097, 0);
    control[0] = 22;
    auto refused = check_reply_frame_size(Bytes::from_vector(std::move(control)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "connection error: RPC control event of 8105 bytes exceeds the 8104-byte single-packet limit; nothing "
              "was sent");
}

TEST(Reply, HashWordAndRouting) {
    Fixture f;
    f.t->sessions[42] = 5;
    f.t->origins[0xC0] = 42;
    const Bytes frame = build_response_frame(1, 9, body_response(3));
    const ReplyJob base = job_of(frame, std::nullopt);

    // Found through the origin table: sent directly with the hash word.
    ASSERT_TRUE(f.send(base, false));
    ASSERT_EQ(f.t->direct.size(), 1u);
    const Bytes& sent = f.t->direct[0].frame;
    EXPECT_EQ(sent.size(), frame.size() + 8);
    EXPECT_EQ(load_le<std::uint64_t>(sent.data() + 24), base.channel_hash);
    EXPECT_TRUE(std::equal(frame.begin() + 24, frame.end(), sent.begin() + 32));
    EXPECT_EQ(f.t->direct[0].word, base.routing_word);
    EXPECT_FALSE(f.t->direct[0].pinned) << "only fragments are pinned";

    // No session: published on the reply channel, unless direct only.
    f.t->sessions.clear();
    ASSERT_TRUE(f.send(job_of(frame, 42), false));
    ASSERT_EQ(f.t->published.size(), 1u);
    EXPECT_EQ(f.t->published[0].first, base.channel);
    ASSERT_TRUE(f.send(job_of(frame, 42), true));
    ASSERT_TRUE(f.send(job_of(frame, std::nullopt), true));
    EXPECT_EQ(f.t->published.size(), 1u) << "direct only never publishes";

    // A frame under 24 bytes goes without a hash word.
    f.t->sessions[42] = 5;
    ASSERT_TRUE(f.send(job_of(Bytes::copy_from(std::string_view("short")), 42), true));
    EXPECT_EQ(f.t->direct.back().frame.view(), "short");
}

TEST(Reply, FragmentsStayOnTheirSession) {
    Fixture f;
    std::vector<RpcResponse> parts;
    fragment_response(body_response(9000), parts);
    ASSERT_EQ(parts.size(), 3u);
    const Bytes frag = build_response_frame(1, 9, parts[0]);

    f.t->sessions[42] = 5;
    ASSERT_TRUE(f.send(job_of(frag, 42), true));
    EXPECT_EQ(f.t->direct.back().pinned, 5u);

    f.t->sessions[42] = 6;  // replaced
    auto r = f.send(job_of(frag, 42), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "connection error: RPC response session retired");

    f.t->sessions.clear();  // gone
    r = f.send(job_of(frag, 42), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "connection error: RPC response session retired");
    EXPECT_TRUE(f.t->published.empty()) << "a fragment is never published on the channel";
}

TEST(Reply, StatusRepliesAndTheirChannels) {
    RpcResponse denied;
    denied.status = RpcStatus::Kind::CapabilityDenied;
    denied.body = Bytes::from_string(capability_denied_text("echo"));
    EXPECT_EQ(denied.body.view(), "callee-side capability-auth gate denied zrpc:echo");
    EXPECT_EQ(service_not_served_text("nope"), "no zrpc service nope is served on this node");

    auto job = build_status_reply("echo", 0x1122, 0x00ab, 9, 42, denied);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->channel, "echo.replies.00000000000000ab") << "16 digits, zeros kept";
    EXPECT_EQ(job->channel_hash, wire::channel_hash("echo.replies.00000000000000ab"));
    EXPECT_EQ(job->routing_word, job->channel_hash | (std::uint64_t{1} << 48));
    EXPECT_EQ(job->target, 42u);
    EXPECT_EQ(job->pinned_epoch, 0u);
    const Bytes& fr = job->frame;
    ASSERT_GE(fr.size(), 24u);
    EXPECT_EQ(fr[0], 17);
    EXPECT_EQ(fr[1], 0);
    EXPECT_EQ(load_le<std::uint16_t>(fr.data() + 2), 0u);
    EXPECT_EQ(load_le<std::uint64_t>(fr.data() + 4), 0x1122u);
    EXPECT_EQ(load_le<std::uint64_t>(fr.data() + 12), 9u);
    EXPECT_EQ(load_le<std::uint32_t>(fr.data() + 20), 0u);
    auto r = RpcResponse::decode(fr.slice(24));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, denied);

    // A service name valid for its request channel but too long for a
    // reply channel: no reply at all.
    EXPECT_FALSE(build_status_reply(std::string(235, 's'), 1, 2, 3, 42, denied));
}

// Records the call id of every reply it is handed; the send of call 1
// waits until the test opens its gate.
struct GatedTransport : ReplyTransport {
    rt::Notify gate;
    std::mutex mu;
    std::vector<std::uint64_t> entered, sent;  // guarded by mu

    rt::Task<Result<DirectOutcome, bus::AdapterError>> send_direct(std::uint64_t, std::uint64_t, Bytes frame,
                                                                   std::optional<std::uint64_t>) override {
        const std::uint64_t call_id = load_le<std::uint64_t>(frame.data() + 12);
        {
            std::lock_guard lk(mu);
            entered.push_back(call_id);
        }
        if (call_id == 1) co_await gate.notified();
        std::lock_guard lk(mu);
        sent.push_back(call_id);
        co_return DirectOutcome::Sent;
    }
    rt::Task<Result<void, bus::AdapterError>> publish(std::string, Bytes) override {
        co_return Result<void, bus::AdapterError>{};
    }
    std::optional<std::uint64_t> node_of_origin(std::uint64_t) const override { return std::nullopt; }
    std::vector<std::uint64_t> sent_ids() {
        std::lock_guard lk(mu);
        return sent;
    }
    bool has_entered(std::uint64_t id) {
        std::lock_guard lk(mu);
        return std::find(entered.begin(), entered.end(), id) != entered.end();
    }
};

ReplyJob lane_job(std::uint64_t call_id) {
    ReplyJob j = job_of(build_response_frame(0x1122, call_id, body_response(3)), 42);
    j.call_id = call_id;
    return j;
}

rt::Task<void> submit_on_runtime(std::shared_ptr<ReplyLanes> lanes, rt::mpsc::Sender<ReplyJob> queue, ReplyJob job) {
    submit_reply(*lanes, queue, std::move(job));
    co_return;
}

TEST(Reply, OneLaneLeavesInHandOverOrderWhileItsFirstSendWaits) {
    // Replies 1 and 4 are handed on from the runtime (1 starts its lane at
    // once), 2 and 3 from a thread outside it, which starts no send; all
    // four share one lane.
    auto runtime = rt::Runtime::create({.worker_threads = 2});
    auto t = std::make_shared<GatedTransport>();
    auto lanes = make_reply_lanes(t, true, CallScope());
    auto [tx, rx] = rt::mpsc::bounded<ReplyJob>(16);
    rt::CancellationToken stop;
    auto sender = runtime->spawn(run_reply_sender(std::move(rx), t, true, stop, lanes));

    runtime->block_on(submit_on_runtime(lanes, tx, lane_job(1)));
    ASSERT_TRUE(zor::testing::wait_until([&] { return t->has_entered(1); }));
    submit_reply(*lanes, tx, lane_job(2));
    submit_reply(*lanes, tx, lane_job(3));
    runtime->block_on(submit_on_runtime(lanes, tx, lane_job(4)));
    EXPECT_TRUE(t->sent_ids().empty()) << "everything waits behind the lane's first send";

    t->gate.notify_one();
    ASSERT_TRUE(zor::testing::wait_until([&] { return t->sent_ids().size() == 4; }));
    EXPECT_EQ(t->sent_ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));

    // Stopped, the sender ends once its lanes are idle.
    stop.cancel();
    EXPECT_TRUE(runtime->block_on(sender.join()).has_value());
}

}  // namespace reply_test
}  // namespace zor::rpc
