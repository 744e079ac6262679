// The caller's reply path: fragment reassembly under the per-response cap
// and the caller-wide budget, and the router that hands RESPONSE and
// UPLOAD_GRANT frames to the pending calls they name.
#include "rpc/client/reassembly.h"
#include "rpc/client/reply_router.h"

#include "base/endian.h"
#include "rpc/wire/fragment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor::rpc {
namespace client_reply_router_test {

std::string text_of(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

Bytes pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return Bytes::from_vector(std::move(v));
}

// A fragment made by hand: status, the envelope's value, a body.
RpcResponse fragment(std::uint32_t total, std::uint16_t index, Bytes body, std::size_t value_len = 6,
                     RpcStatus status = RpcStatus::Kind::Ok) {
    std::string value(value_len, '\0');
    store_le(reinterpret_cast<std::uint8_t*>(value.data()), total);
    store_le(reinterpret_cast<std::uint8_t*>(value.data()) + 4, index);
    RpcResponse r;
    r.status = status;
    r.headers.push_back({std::string(kFragmentHeader), value});
    r.body = std::move(body);
    return r;
}

// The fragments the serving side makes of `r` (the wire layer's splitter).
std::vector<RpcResponse> fragments_of(const RpcResponse& r) {
    std::vector<RpcResponse> out;
    fragment_response(r, out);
    return out;
}

RpcResponse big_response(std::size_t body_len) {
    RpcResponse r;
    r.headers.push_back({"x-kind", "big"});
    r.body = pattern(body_len);
    return r;
}

TEST(Reassembly, OutOfOrderFragmentsRebuildTheResponse) {
    const RpcResponse want = big_response(10'000);
    auto frags = fragments_of(want);
    ASSERT_EQ(frags.size(), 3u);  // 10,000 + 7 + 3 + 6 + 3 encoded bytes in 4,096-byte slices
    auto budget = std::make_shared<ReassemblyBudget>();
    ReassemblySlot slot;
    EXPECT_EQ(reassemble_fragment(slot, budget, frags[2]).kind, FragmentStep::Kind::Pending);
    EXPECT_EQ(budget->reserved(), want.encoded_len());
    EXPECT_EQ(reassemble_fragment(slot, budget, frags[0]).kind, FragmentStep::Kind::Pending);
    EXPECT_EQ(reassemble_fragment(slot, budget, frags[0]).kind, FragmentStep::Kind::Pending);  // faithful duplicate
    auto done = reassemble_fragment(slot, budget, frags[1]);
    ASSERT_EQ(done.kind, FragmentStep::Kind::Complete);
    EXPECT_EQ(*done.response, want);
    EXPECT_EQ(budget->reserved(), 0u);
    EXPECT_FALSE(slot.active());
}

TEST(Reassembly, EveryInconsistencyFailsWithItsText) {
    auto budget = std::make_shared<ReassemblyBudget>();
    struct Case {
        const char* name;
        std::vector<RpcResponse> steps;  // the last one fails
        const char* error;
    };
    RpcResponse two_headers = fragment(10, 0, pattern(10));
    two_headers.headers.push_back({"other", "x"});
    RpcResponse plain_ok;
    plain_ok.body = pattern(3);
    const Case cases[] = {
        {"value of 7 bytes", {fragment(10, 0, pattern(10), 7)}, "invalid fragment envelope"},
        {"status 5", {fragment(10, 0, pattern(10), 6, RpcStatus::Kind::Cancelled)}, "invalid fragment envelope"},
        {"second header", {two_headers}, "invalid fragment envelope"},
        {"total 0", {fragment(0, 0, {})}, "fragment bounds exceeded"},
        {"total over 1 MiB", {fragment(1'048'577, 0, pattern(4096))}, "fragment bounds exceeded"},
        {"index 256", {fragment(1'048'576, 256, pattern(4096))}, "fragment bounds exceeded"},
        {"index past a 4097-byte total", {fragment(4097, 2, pattern(1))}, "fragment bounds exceeded"},
        {"short middle slice", {fragment(9000, 0, pattern(4095))}, "invalid fragment length"},
        {"last slice of 4097 is one byte", {fragment(4097, 1, pattern(2))}, "invalid fragment length"},
        {"other total", {fragment(9000, 0, pattern(4096)), fragment(9001, 1, pattern(4096))},
         "inconsistent fragment total"},
        {"changed duplicate", {fragment(9000, 1, pattern(4096)), fragment(9000, 1, Bytes::copy_from(std::string(4096, 'z')))},
         "contradictory duplicate fragment"},
        {"success interrupts", {fragment(9000, 0, pattern(4096)), plain_ok}, "unfragmented success interrupted fragments"},
        {"assembled bytes do not decode", {fragment(5, 0, pattern(5))}, "malformed assembled response"},
    };
    for (const auto& c : cases) {
        ReassemblySlot slot;
        FragmentStep last;
        for (const auto& s : c.steps) last = reassemble_fragment(slot, budget, s);
        EXPECT_EQ(last.kind, FragmentStep::Kind::Failed) << c.name;
        EXPECT_EQ(last.error, c.error) << c.name;
    }
    EXPECT_EQ(budget->reserved(), 0u);  // every slot above went out of scope
}

TEST(Reassembly, AssembledResponseMustSpanTotalAndNotNest) {
    auto budget = std::make_shared<ReassemblyBudget>();
    // An encoding of 8 bytes declared as 9: one trailing byte.
    RpcResponse small;
    small.body = Bytes::copy_from(std::string_view("a"));
    BytesMut enc;
    ASSERT_TRUE(RpcResponse::encode(small, enc));
    enc.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("!"), 1));
    Bytes with_tail = enc.freeze();
    ReassemblySlot slot;
    auto r = reassemble_fragment(slot, budget, fragment(static_cast<std::uint32_t>(with_tail.size()), 0, with_tail));
    EXPECT_EQ(r.error, "trailing assembled response bytes");

    // The assembled response is itself a fragment.
    RpcResponse inner = fragment(10, 0, pattern(10));
    BytesMut enc2;
    ASSERT_TRUE(RpcResponse::encode(inner, enc2));
    Bytes nested = enc2.freeze();
    ReassemblySlot slot2;
    auto n = reassemble_fragment(slot2, budget, fragment(static_cast<std::uint32_t>(nested.size()), 0, nested));
    EXPECT_EQ(n.error, "nested fragment envelope");

    // A total of exactly 4,096 is one fragment.
    RpcResponse exact;
    exact.body = pattern(4096 - 7);
    auto one = fragments_of(exact);
    ASSERT_EQ(one.size(), 1u);  // fits unfragmented: the splitter sends it whole
    BytesMut enc3;
    ASSERT_TRUE(RpcResponse::encode(exact, enc3));
    ReassemblySlot slot3;
    auto whole = reassemble_fragment(slot3, budget, fragment(4096, 0, enc3.freeze()));
    ASSERT_EQ(whole.kind, FragmentStep::Kind::Complete);
    EXPECT_EQ(*whole.response, exact);
}

TEST(Reassembly, BudgetHoldsEightMaximalAssemblies) {
    auto budget = std::make_shared<ReassemblyBudget>();
    std::vector<ReassemblySlot> slots(9);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(reassemble_fragment(slots[i], budget, fragment(1'048'576, 0, pattern(4096))).kind,
                  FragmentStep::Kind::Pending);
    auto ninth = reassemble_fragment(slots[8], budget, fragment(1'048'576, 0, pattern(4096)));
    EXPECT_EQ(ninth.error, "aggregate reassembly budget exhausted");

    // An error response ends one assembly and frees its share.
    RpcResponse err;
    err.status = RpcStatus::Kind::Internal;
    err.body = Bytes::copy_from(std::string_view("boom"));
    auto ended = reassemble_fragment(slots[3], budget, err);
    ASSERT_EQ(ended.kind, FragmentStep::Kind::Complete);
    EXPECT_EQ(ended.response->status.wire(), 6);
    EXPECT_EQ(reassemble_fragment(slots[8], budget, fragment(1'048'576, 0, pattern(4096))).kind,
              FragmentStep::Kind::Pending);
    slots.clear();
    EXPECT_EQ(budget->reserved(), 0u);
}

// ---- the router ----

constexpr std::uint64_t kTarget = 0xB0B;

InboundRpcFrame response_frame(std::uint64_t call_id, const RpcResponse& r, bool with_channel_word = false,
                               std::uint64_t from = kTarget, std::uint64_t session = 0) {
    RpcFrameHeader h;
    h.kind = static_cast<std::uint8_t>(RpcFrameKind::Response);
    h.origin = 0x77;
    h.call_id = call_id;
    h.channel_hash = 0xC4A1;
    BytesMut out;
    out.resize(with_channel_word ? kRpcFrameHeaderLen : kRpcMetaLen);
    if (with_channel_word) write_rpc_frame_header(out.data(), h);
    else write_rpc_meta(out.data(), h);
    EXPECT_TRUE(RpcResponse::encode(r, out));
    return InboundRpcFrame{out.freeze(), session, 0x77, from};
}

InboundRpcFrame grant_frame(std::uint64_t call_id, std::uint64_t echoed, std::uint32_t credit, std::size_t len = 44,
                            std::uint64_t from = kTarget) {
    std::vector<std::uint8_t> b(len, 0);
    RpcFrameHeader h;
    h.kind = static_cast<std::uint8_t>(RpcFrameKind::UploadGrant);
    h.call_id = call_id;
    write_rpc_meta(b.data(), h);
    if (len >= 40) store_le(b.data() + 32, echoed);
    if (len >= 44) store_be(b.data() + 40, credit);
    return InboundRpcFrame{Bytes::from_vector(std::move(b)), 0, 0, from};
}

RpcResponse ok_body(std::string_view body, std::string_view streaming = {}) {
    RpcResponse r;
    if (!streaming.empty()) r.headers.push_back({std::string(kStreamingHeader), std::string(streaming)});
    r.body = Bytes::copy_from(body);
    return r;
}

TEST(ReplyRouter, UnaryReplyOnlyFromTargetAndItsSession) {
    PendingCallTable table;
    ReplyRouter router(table);
    auto rx = table.register_unary(1, kTarget, 5);
    router.route(response_frame(1, ok_body("x"), false, 0xEEE, 5));  // another node
    router.route(response_frame(1, ok_body("x"), false, kTarget, 6));  // another session
    router.route(response_frame(2, ok_body("x"), false, kTarget, 5));  // no such call
    EXPECT_TRUE(table.contains(1));
    EXPECT_EQ(router.counters().dropped(ReplyDrop::WrongSender), 2u);
    EXPECT_EQ(router.counters().dropped(ReplyDrop::NoPendingCall), 1u);

    router.route(response_frame(1, ok_body("hello"), true, kTarget, 5));  // the 32-byte layout
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text_of(got->body), "hello");
    EXPECT_FALSE(table.contains(1));
}

TEST(ReplyRouter, ReassemblesAOneMebibyteReply) {
    PendingCallTable table;
    ReplyRouter router(table);
    auto rx = table.register_unary(9, kTarget, 0);
    const RpcResponse want = big_response(1'048'576 - 64);
    auto frags = fragments_of(want);
    ASSERT_EQ(frags.size(), 256u);
    for (std::size_t i = frags.size(); i-- > 0;) router.route(response_frame(9, frags[i]));
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
    EXPECT_EQ(router.budget().reserved(), 0u);
}

TEST(ReplyRouter, BrokenFragmentFailsTheCallAndFreesItsShare) {
    PendingCallTable table;
    ReplyRouter router(table);
    auto rx = table.register_unary(3, kTarget, 0);
    router.route(response_frame(3, fragment(9000, 0, pattern(4096))));
    EXPECT_GT(router.budget().reserved(), 0u);
    router.route(response_frame(3, fragment(9000, 1, pattern(17))));
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status.wire(), 6);
    EXPECT_EQ(text_of(got->body),
              "large RPC response: invalid fragment length; handler may have completed; do not automatically retry");
    EXPECT_EQ(router.budget().reserved(), 0u);
    EXPECT_FALSE(table.contains(3));

    // A call that takes no fragments refuses one.
    auto [tx, rx2] = rt::mpsc::unbounded<RpcResponse>();
    table.insert(4, PendingCall{kTarget, UnaryPending{0, std::move(tx), false, {}}});
    router.route(response_frame(4, fragment(9000, 0, pattern(4096))));
    auto refused = rx2.try_recv();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(text_of(refused->body),
              "large RPC response: unsolicited response fragment; handler may have completed; do not automatically "
              "retry");
}

TEST(ReplyRouter, StreamRepliesBecomeChunksThenEnd) {
    PendingCallTable table;
    ReplyRouter router(table);
    auto [tx, rx] = call_channel<RpcStreamItem>();
    table.insert(5, PendingCall{kTarget, ServerStreamPending{std::move(tx)}});
    router.route(response_frame(5, ok_body("a", "continue")));
    router.route(response_frame(5, ok_body("", "continue")));
    router.route(response_frame(5, ok_body("z", "Continue")));  // not exactly "continue": the last reply
    EXPECT_FALSE(table.contains(5));
    std::vector<std::string> seen;
    for (;;) {
        auto it = rx.try_recv();
        ASSERT_TRUE(it.has_value());
        if (!it->has_value()) break;
        seen.push_back((*it)->kind == RpcStreamItem::Kind::End ? "<end>" : text_of((*it)->chunk));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "z", "<end>"}));
    EXPECT_TRUE(rx.closed());

    // Duplex: an error reply goes whole and ends the call, with no end mark.
    auto [dtx, drx] = call_channel<RpcStreamItem>();
    auto [gtx, grx] = call_channel<std::uint32_t>();
    table.insert(6, PendingCall{kTarget, DuplexPending{std::move(dtx), std::move(gtx)}});
    RpcResponse err = ok_body("denied", "end");
    err.status = RpcStatus::Kind::CapabilityDenied;
    router.route(response_frame(6, err));
    auto first = drx.try_recv();
    ASSERT_TRUE(first.has_value() && first->has_value());
    ASSERT_EQ((*first)->kind, RpcStreamItem::Kind::Response);
    EXPECT_EQ((*first)->response->status.wire(), 8);
    EXPECT_TRUE(drx.closed());
    EXPECT_TRUE(grx.closed());
}

TEST(ReplyRouter, GrantsReachOnlyUploadingCalls) {
    PendingCallTable table;
    ReplyRouter router(table);
    auto [rtx, rrx] = call_channel<RpcStreamItem>();
    auto [gtx, grx] = call_channel<std::uint32_t>();
    table.insert(7, PendingCall{kTarget, DuplexPending{std::move(rtx), std::move(gtx)}});
    auto unary = table.register_unary(8, kTarget, 0);

    router.route(grant_frame(7, 7, 3));
    router.route(grant_frame(7, 8, 3));      // the echoed id differs
    router.route(grant_frame(7, 7, 0));      // no credit
    router.route(grant_frame(7, 7, 3, 43));  // short
    router.route(grant_frame(7, 7, 3, 44, 0xEEE));
    router.route(grant_frame(8, 8, 3));      // a unary call takes no grants
    EXPECT_EQ(router.counters().dropped(ReplyDrop::BadGrant), 3u);
    EXPECT_EQ(router.counters().dropped(ReplyDrop::WrongSender), 1u);
    EXPECT_EQ(router.counters().dropped(ReplyDrop::GrantForOtherKind), 1u);
    auto g = grx.try_recv();
    ASSERT_TRUE(g.has_value() && g->has_value());
    EXPECT_EQ(**g, 3u);
    auto none = grx.try_recv();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // A client-streaming call's terminal response goes to its one-shot.
    auto [ctx, crx] = call_channel<std::uint32_t>();
    auto [ttx, trx] = rt::mpsc::unbounded<RpcResponse>();
    table.insert(9, PendingCall{kTarget, ClientStreamPending{std::move(ctx), std::move(ttx)}});
    router.route(response_frame(9, ok_body("done")));
    auto term = trx.try_recv();
    ASSERT_TRUE(term.has_value());
    EXPECT_EQ(text_of(term->body), "done");
    EXPECT_FALSE(table.contains(9));
}

TEST(ReplyRouter, ShortAndForeignFramesAreCounted) {
    PendingCallTable table;
    ReplyRouter router(table);
    router.route(InboundRpcFrame{Bytes::copy_from(std::string(23, '\x11')), 0, 0, kTarget});
    router.route(InboundRpcFrame{Bytes::copy_from(std::string(32, '\x10')), 0, 0, kTarget});  // a REQUEST
    std::string junk(40, '\0');
    junk[0] = 17;
    junk[30] = 9;
    router.route(InboundRpcFrame{Bytes::copy_from(junk), 0, 0, kTarget});
    EXPECT_EQ(router.counters().dropped(ReplyDrop::Short), 1u);
    EXPECT_EQ(router.counters().dropped(ReplyDrop::OtherKind), 1u);
    EXPECT_EQ(router.counters().dropped(ReplyDrop::Undecodable), 1u);
}

}  // namespace client_reply_router_test
}  // namespace zor::rpc
