// Organisation admission proofs made by the caller, checked the way the
// callee reads them: the proof decodes with the organisation records'
// decoder and its signature verifies over the statement the callee
// rebuilds from the request it received.
#include "rpc/client/org_admission.h"

#include "rpc/wire/admission.h"

#include <gtest/gtest.h>

#include <string>

namespace zor::rpc {
namespace client_org_admission_test {

constexpr std::uint64_t kWall = 1'700'000'000'000'000'000ull;
const std::array<std::uint8_t, 32> kHandshake = [] {
    std::array<std::uint8_t, 32> h{};
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0xA0 + i);
    return h;
}();

OrgProofIntent intent_for(std::string_view service) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    OrgProofIntent in{.signer = identity::EntityKeypair::from_seed(seed)};
    in.caller_org.fill(0x01);
    in.provider_org.fill(0x02);
    in.provider_entity.bytes.fill(0x03);
    in.capability = identity::org_capability_digest("zrpc:" + std::string(service));
    in.ttl_secs = 30;
    in.membership.org_id = in.caller_org;
    in.membership.member = in.signer.entity_id().bytes;
    in.membership.not_after = 2'000'000'000;
    in.dispatcher_grant.org_id = in.caller_org;
    in.dispatcher_grant.member = in.signer.entity_id().bytes;
    in.dispatcher_grant.not_after = 2'000'000'000;
    return in;
}

RpcRequest request_for(std::string service, std::size_t body_len = 5) {
    RpcRequest r;
    r.service = std::move(service);
    r.headers = {{"x-a", "1"}};
    r.body = Bytes::copy_from(std::string(body_len, 'b'));
    r.flags = 0x0040;
    return r;
}

std::span<const std::uint8_t> value_of(const RpcRequest& r) {
    const auto& v = r.headers.back().value;
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

TEST(OrgAdmission, UnaryProofVerifiesAsTheCalleeReadsIt) {
    const OrgProofIntent in = intent_for("secure");
    RpcRequest req = request_for("secure");
    ASSERT_TRUE(finalize_org_admission(0x1234, in, req, CallShape::Unary, std::nullopt, kWall).has_value());
    ASSERT_EQ(req.headers.size(), 2u);
    EXPECT_EQ(req.headers.back().name, "zor-org-admission");

    auto proof = identity::OrgAdmissionProof::decode_call(value_of(req));
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(proof->expiry_nanos, kWall + 30'000'000'000ull);
    EXPECT_FALSE(proof->grant.has_value());
    const auto digest = org_request_digest(req);  // the callee's: the proof header left out
    ASSERT_TRUE(digest.has_value());
    auto binding = identity::OrgCallBinding::build(*proof, in.provider_org, in.provider_entity.bytes, 0x1234,
                                                   in.capability, *digest);
    EXPECT_TRUE(binding.verify(proof->signature));
    // Another call id, another statement: the signature no longer fits.
    auto other = identity::OrgCallBinding::build(*proof, in.provider_org, in.provider_entity.bytes, 0x1235,
                                                 in.capability, *digest);
    EXPECT_FALSE(other.verify(proof->signature));
}

TEST(OrgAdmission, StreamingProofBindsTheSessionAndItsShape) {
    const OrgProofIntent in = intent_for("feed");
    RpcRequest req = request_for("feed");
    auto refused = finalize_org_admission(9, in, req, CallShape::ServerStream, std::nullopt, kWall);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "codec (Encode): org admission: a streaming proof must bind the Noise handshake hash of the exact "
              "session it rides (\u00a71.3)");
    EXPECT_EQ(req.headers.size(), 1u);  // unchanged

    ASSERT_TRUE(finalize_org_admission(9, in, req, CallShape::Duplex, kHandshake, kWall).has_value());
    auto proof = identity::OrgAdmissionProof::decode_stream_call(value_of(req));
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(proof->stream_kind, 3);
    EXPECT_EQ(proof->session_binding, kHandshake);
    const auto digest = org_request_digest(req);
    ASSERT_TRUE(digest.has_value());
    auto binding = identity::OrgStreamCallBinding::build(*proof, in.provider_org, in.provider_entity.bytes, 9,
                                                         in.capability, *digest);
    EXPECT_TRUE(binding.verify(proof->signature));
    // The unary statement is the streaming one's first 304 bytes; their
    // signing contexts differ, so neither signature fits the other.
    const auto unary = binding.call.to_bytes();
    const auto stream = binding.to_bytes();
    EXPECT_TRUE(std::equal(unary.begin(), unary.end(), stream.begin()));
    EXPECT_FALSE(binding.call.verify(proof->signature));
}

TEST(OrgAdmission, RefusalsNameTheirCause) {
    struct Case {
        const char* name;
        std::function<void(OrgProofIntent&, RpcRequest&)> edit;
        const char* message;  // nullptr: passes
    };
    const Case cases[] = {
        {"header present", [](OrgProofIntent&, RpcRequest& r) { r.headers.push_back({"zor-org-admission", "x"}); },
         "org admission: request already carries a zor-org-admission header"},
        {"other letter case is no proof header",
         [](OrgProofIntent&, RpcRequest& r) { r.headers.push_back({"Zor-Org-Admission", "x"}); }, nullptr},
        {"intent for another service", [](OrgProofIntent&, RpcRequest& r) { r.service = "other"; },
         "org admission: intent capability does not match the invoked service `other`"},
        {"ttl 0", [](OrgProofIntent& i, RpcRequest&) { i.ttl_secs = 0; },
         "org admission: proof TTL 0s out of range (1..=30)"},
        {"ttl 1", [](OrgProofIntent& i, RpcRequest&) { i.ttl_secs = 1; }, nullptr},
        {"ttl 31", [](OrgProofIntent& i, RpcRequest&) { i.ttl_secs = 31; },
         "org admission: proof TTL 31s out of range (1..=30)"},
        {"request beyond the bounds", [](OrgProofIntent&, RpcRequest& r) { r.headers.push_back({std::string(65, 'n'), ""}); },
         "org admission: request digest failed: length 65 exceeds limit 64 for header name"},
        {"32 headers, 33 with the proof",
         [](OrgProofIntent&, RpcRequest& r) {
             while (r.headers.size() < 32) r.headers.push_back({"h", "v"});
         },
         "org admission: finalized request exceeds wire bounds: length 33 exceeds limit 32 for headers"},
    };
    for (const auto& c : cases) {
        OrgProofIntent in = intent_for("secure");
        RpcRequest req = request_for("secure");
        c.edit(in, req);
        auto r = finalize_org_admission(1, in, req, CallShape::Unary, std::nullopt, kWall);
        if (!c.message) {
            EXPECT_TRUE(r.has_value()) << c.name;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, RpcCallError::Kind::Codec);
        EXPECT_EQ(r.error().text, c.message) << c.name;
    }
}

TEST(OrgAdmission, PerPacketBudgetAndClockBefore1970) {
    const OrgProofIntent in = intent_for("secure");
    // Learn the framed size with an empty body, then fill to the budget.
    RpcRequest probe = request_for("secure", 0);
    ASSERT_TRUE(finalize_org_admission(1, in, probe, CallShape::Unary, std::nullopt, kWall).has_value());
    const std::size_t base = framed_request_size(probe);
    RpcRequest fits = request_for("secure", kRequestPacketBudget - base);
    EXPECT_TRUE(finalize_org_admission(1, in, fits, CallShape::Unary, std::nullopt, kWall).has_value());
    RpcRequest over = request_for("secure", kRequestPacketBudget - base + 1);
    auto r = finalize_org_admission(1, in, over, CallShape::Unary, std::nullopt, kWall);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text,
              "org admission: the finalized request is 8109 bytes with the signed admission proof on it, over the "
              "8108-byte per-packet budget; a frame that large is never delivered, so it is refused here");

    RpcRequest early = request_for("secure");
    ASSERT_TRUE(finalize_org_admission(1, in, early, CallShape::Unary, std::nullopt, 0).has_value());
    EXPECT_EQ(identity::OrgAdmissionProof::decode_call(value_of(early))->expiry_nanos, 30'000'000'000ull);
}

TEST(OrgAdmission, PinnedProviderMustMatch) {
    const OrgProofIntent in = intent_for("secure");
    auto none = check_pinned_provider(std::nullopt, 42, in);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(),
              "codec (Encode): org admission: target 0x2a has no pinned entity to bind the proof to");
    identity::EntityId other;
    other.bytes.fill(0x09);
    auto wrong = check_pinned_provider(other, 42, in);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().text, "org admission: proof provider does not match the pinned entity of target 0x2a");
    EXPECT_TRUE(check_pinned_provider(in.provider_entity, 42, in).has_value());
}

}  // namespace client_org_admission_test
}  // namespace zor::rpc
