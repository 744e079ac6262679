// Server-streaming intake: flag rule, duplicates, credit windows and grants,
// CANCEL with and without an admission entry, deadlines.
#include "rpc/server/stream_intake.h"

#include <gtest/gtest.h>

namespace zor::rpc {
namespace stream_intake_test {

constexpr std::uint64_t kSec = 1'000'000'000ull;
constexpr std::uint64_t kNow = 1'800'000'000ull * kSec;

Bytes encode(std::uint16_t flags, RpcHeaders headers = {}, std::uint64_t deadline = 0) {
    RpcRequest r;
    r.service = "ticks";
    r.flags = flags;
    r.headers = std::move(headers);
    r.deadline_ns = deadline;
    BytesMut out;
    EXPECT_TRUE(RpcRequest::encode(r, out));
    return out.freeze();
}

CallKey key(std::uint64_t word4, std::uint64_t call_id) { return CallKey{1, 2, word4, call_id}; }
const RpcResponse* refused(const StreamIntakeResult& r) { return std::get_if<RpcResponse>(&r); }
const AdmittedStreamCall* admitted(const StreamIntakeResult& r) { return std::get_if<AdmittedStreamCall>(&r); }

TEST(StreamIntake, FlagRuleAndRefusalsEndTheStream) {
    struct Case {
        std::uint16_t flags;
        bool ok;
    };
    const Case cases[] = {{0x0002, true}, {0x0006, true}, {0x0042, true}, {0x0000, false}, {0x0012, false}, {0x0010, false}};
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        StreamCallTables t;
        auto r = admit_server_stream_request(t, encode(c.flags), key(0, id++), kNow);
        if (c.ok) {
            EXPECT_TRUE(admitted(r)) << c.flags;
            continue;
        }
        ASSERT_TRUE(refused(r)) << c.flags;
        EXPECT_EQ(refused(r)->status.wire(), 6);
        EXPECT_EQ(refused(r)->body.size(), 125u);
        EXPECT_EQ(refused(r)->body.view(), kServerStreamFlagsText);
        EXPECT_EQ(refused(r)->headers, (RpcHeaders{{"zrpc-streaming", "end"}}));
        EXPECT_FALSE(t.in_flight(key(0, id - 1))) << "a refusal starts nothing";
    }
    StreamCallTables t;
    auto bad = admit_server_stream_request(t, Bytes{}, key(0, 1), kNow);
    ASSERT_TRUE(refused(bad));
    EXPECT_EQ(refused(bad)->status.wire(), 7);
    EXPECT_EQ(refused(bad)->body.view(), "malformed request: truncated payload at service length");
    EXPECT_EQ(refused(bad)->headers.size(), 1u);
}

TEST(StreamIntake, DuplicatesAreRefusedPerWholeKey) {
    StreamCallTables t;
    auto first = admit_server_stream_request(t, encode(2), key(0, 9), kNow);
    ASSERT_TRUE(admitted(first));
    auto dup = admit_server_stream_request(t, encode(2), key(0, 9), kNow);
    ASSERT_TRUE(refused(dup));
    EXPECT_EQ(refused(dup)->body.view(), "duplicate REQUEST for already-in-flight call_id");
    EXPECT_FALSE(admitted(first)->context->is_cancelled());
    EXPECT_TRUE(admitted(admit_server_stream_request(t, encode(2), key(1, 9), kNow))) << "another word4";
}

TEST(StreamIntake, WindowHeaderValues) {
    struct Case {
        RpcHeaders headers;
        std::optional<std::uint32_t> want;
    };
    const Case cases[] = {
        {{{"zrpc-stream-window-initial", "3"}}, 3},
        {{{"ZRPC-Stream-Window-Initial", "+4"}}, 4},
        {{{"zrpc-stream-window-initial", "0"}}, 0},
        {{{"zrpc-stream-window-initial", "4294967295"}}, 4294967295u},
        {{{"zrpc-stream-window-initial", "4294967296"}}, std::nullopt},
        {{{"zrpc-stream-window-initial", "-1"}}, std::nullopt},
        {{{"zrpc-stream-window-initial", " 3"}}, std::nullopt},
        {{{"zrpc-stream-window-initial", "3 "}}, std::nullopt},
        {{{"zrpc-stream-window-initial", "+"}}, std::nullopt},
        {{{"zrpc-stream-window-initial", "\xff"}}, std::nullopt},
        {{{"zrpc-stream-window-initial", "x"}, {"zrpc-stream-window-initial", "5"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_window_header(c.headers, kStreamWindowHeader), c.want);
        StreamCallTables t;
        auto r = admit_server_stream_request(t, encode(2, c.headers), key(0, 1), kNow);
        ASSERT_TRUE(admitted(r));
        EXPECT_EQ(admitted(r)->window != nullptr, c.want.has_value());
        if (c.want) {
            EXPECT_EQ(admitted(r)->window->available_permits(), *c.want);
        }
    }
}

std::vector<std::uint8_t> grant_frame(std::uint32_t credit, std::size_t len = 36) {
    std::vector<std::uint8_t> f(len, 0);
    f[0] = 20;
    if (len >= 36) {
        f[32] = credit >> 24;
        f[33] = (credit >> 16) & 0xff;
        f[34] = (credit >> 8) & 0xff;
        f[35] = credit & 0xff;
    }
    return f;
}

TEST(StreamIntake, GrantsAddCreditOnlyToOpenWindows) {
    EXPECT_EQ(parse_request_grant(grant_frame(0x01020304)), 0x01020304u);
    EXPECT_FALSE(parse_request_grant(grant_frame(4, 35)));
    EXPECT_FALSE(parse_request_grant(grant_frame(4, 37)));
    EXPECT_FALSE(parse_request_grant(grant_frame(0)));

    StreamCallTables t;
    auto r = admit_server_stream_request(t, encode(2, {{"zrpc-stream-window-initial", "4"}}), key(0, 1), kNow);
    ASSERT_TRUE(admitted(r));
    EXPECT_TRUE(t.grant(key(0, 1), 4));
    EXPECT_EQ(admitted(r)->window->available_permits(), 8u);
    EXPECT_FALSE(t.grant(key(0, 2), 4)) << "no window";

    // An admitted call whose outcome is decided takes no more credit.
    auto entry = std::make_shared<StreamAdmissionEntry>();
    entry->slot = admitted(r)->slot;
    t.insert_admission(key(0, 1), entry);
    admitted(r)->slot->set_handler_result(mesh::CallOutcome::of(mesh::CallOutcome::Kind::StreamEnd));
    EXPECT_TRUE(t.grant(key(0, 1), 1));
    EXPECT_EQ(admitted(r)->slot->take_handler_result(), mesh::CallOutcome::of(mesh::CallOutcome::Kind::StreamEnd));
    EXPECT_FALSE(t.grant(key(0, 1), 1));
    EXPECT_EQ(admitted(r)->window->available_permits(), 9u);
}

TEST(StreamIntake, CancelWithoutAndWithAdmission) {
    StreamCallTables t;
    auto r = admit_server_stream_request(t, encode(2, {{"zrpc-stream-window-initial", "1"}}), key(0, 1), kNow);
    ASSERT_TRUE(admitted(r));
    cancel_server_stream(t, key(0, 1));
    EXPECT_TRUE(admitted(r)->context->is_cancelled());
    EXPECT_FALSE(t.in_flight(key(0, 1)));
    EXPECT_FALSE(t.grant(key(0, 1), 1)) << "the window left its table";
    EXPECT_TRUE(admitted(r)->window->is_closed()) << "a pump waiting for credit ends";
    cancel_server_stream(t, key(0, 1));  // again: nothing
    cancel_server_stream(t, key(0, 77));  // unknown: nothing

    auto r2 = admit_server_stream_request(t, encode(2), key(0, 2), kNow);
    auto entry = std::make_shared<StreamAdmissionEntry>();
    entry->completion = std::make_shared<mesh::CompletionSlot>();
    t.insert_admission(key(0, 2), entry);
    cancel_server_stream(t, key(0, 2));
    EXPECT_TRUE(admitted(r2)->context->is_cancelled());
    EXPECT_TRUE(t.in_flight(key(0, 2))) << "the call task releases an admitted call";
    EXPECT_EQ(entry->completion->outcome(), mesh::CallOutcome::of(mesh::CallOutcome::Kind::Cancelled));
}

TEST(StreamIntake, DeadlinesAndPendingHandlerResults) {
    EXPECT_EQ(deadline_remaining_ns(0, kNow), std::nullopt);
    EXPECT_EQ(deadline_remaining_ns(kNow + 5 * kSec, kNow), 5 * kSec);
    EXPECT_EQ(deadline_remaining_ns(kNow - 5 * kSec, kNow), 0u) << "a past deadline starts the call and fires at once";
    EXPECT_EQ(deadline_remaining_ns(123, std::nullopt), 123u);

    StreamCallSlot slot;
    EXPECT_EQ(slot.take_handler_result(), mesh::CallOutcome::of(mesh::CallOutcome::Kind::ResponsePumpFailed));
    StreamCallSlot decided;
    EXPECT_TRUE(decided.set_outcome(mesh::CallOutcome::of(mesh::CallOutcome::Kind::DeadlineExceeded)));
    decided.set_handler_result(mesh::CallOutcome::of(mesh::CallOutcome::Kind::StreamEnd));
    EXPECT_EQ(decided.take_handler_result(), mesh::CallOutcome::of(mesh::CallOutcome::Kind::DeadlineExceeded));
}

}  // namespace stream_intake_test
}  // namespace zor::rpc
