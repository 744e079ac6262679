// The organisation admission gate over real credentials: a member of the
// node's organisation with a valid proof is admitted once; every refusal
// comes with its code in the documented order; the replay cache, the
// failure limiter and the server's call table see what they should.
#include "rpc/server/org_admission.h"

#include "base/hex.h"
#include "identity/org.h"
#include "identity/test_keys.h"
#include "mesh/authority/node_authority.h"
#include "mesh/authority/revocation_store.h"
#include "rpc/wire/admission.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace zor::rpc {
namespace org_admission_test {

using identity::testing::keypair_a;
using identity::testing::keypair_b;
using identity::testing::keypair_n;

constexpr std::uint64_t kNowS = 1'700'000'000;
constexpr std::uint64_t kNowNs = kNowS * 1'000'000'000ull;

struct FakeGateNode : OrgGateNode {
    EntityBytes entity{};
    std::shared_ptr<const mesh::NodeAuthority> auth;
    bool shutdown = false;
    bool retired = false;
    EntityBytes own_entity() const override { return entity; }
    bool shutting_down() const override { return shutdown; }
    bool session_retired(std::uint64_t, std::uint64_t) const override { return retired; }
    std::shared_ptr<const mesh::NodeAuthority> authority() const override { return auth; }
    bool audience_resolves() const override { return true; }
    bool audience_current() const override { return true; }
};

// The pieces of a proof a case may change before it is signed.
struct ProofSpec {
    identity::EntityKeypair member = keypair_b();  // certificate subject and signer
    identity::EntityKeypair signer = keypair_b();
    std::uint32_t generation = 7;
    std::optional<identity::OrgGrant> grant;
    std::uint64_t expiry_ns = kNowNs + 10'000'000'000ull;
    int proof_headers = 1;
    std::uint16_t flags = 0;
};

struct Fixture {
    zor::testing::TempDir tmp{"zor-orggate"};
    identity::EntityKeypair org = keypair_a();
    identity::EntityKeypair node_key = keypair_n(5);
    std::shared_ptr<FakeGateNode> node = std::make_shared<FakeGateNode>();
    OrgGate gate;

    explicit Fixture(std::string floors_json = R"({"version":1,"floors":[]})") {
        const auto file = tmp.path() / "revocation-state.json";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << floors_json;
        ::chmod(file.c_str(), 0600);
        auto store = mesh::RevocationStore::load(file);
        EXPECT_TRUE(store);
        auto auth = std::make_shared<mesh::NodeAuthority>();
        auth->owner_org = org.entity_id().bytes;
        auth->owner_cert = cert_for(node_key.entity_id().bytes, 1);
        auth->verification_skew_secs = 60;
        if (store) auth->revocation = *store;
        node->entity = node_key.entity_id().bytes;
        node->auth = auth;

        gate.state = std::make_shared<mesh::RpcServerState>();
        auto view = std::make_shared<mesh::OrgAdmissionView>();
        view->words = mesh::AdmissionWords{1, 1, 2, 3, 0};
        view->member_floor = [](const mesh::Identity32&, const mesh::Identity32&) { return 0u; };
        gate.state->set_admission_view(view);
        gate.replay = *mesh::AdmissionReplayCache::create(mesh::AdmissionReplayConfig{});
        gate.limiter = std::make_shared<AdmissionFailureLimiter>(AdmissionLimiterSettings{16, 2, 1});
        gate.node = node;
    }

    identity::OrgCertificate cert_for(const EntityBytes& member, std::uint32_t generation) const {
        identity::OrgCertificate c;
        c.org_id = org.entity_id().bytes;
        c.member = member;
        c.not_before = kNowS - 100;
        c.not_after = kNowS + 3600;
        c.generation = generation;
        c.signature = org.sign(c.signing_bytes());
        return c;
    }
    identity::OrgGrant grant(std::uint32_t rights = kGrantRightInvoke) const {
        identity::OrgGrant g;
        g.grant_id.fill(1);
        g.issuer_org_key = org.entity_id().bytes;
        g.grantee = org.entity_id().bytes;
        g.third_key = identity::org_capability_digest("zrpc:echo");
        g.rights = rights;
        if (rights & identity::kGrantRightDiscover) g.discovery_binding.emplace().fill(4);
        g.target_kind = identity::GrantTargetKind::Node;
        g.target_id = node_key.entity_id().bytes;
        g.not_before = kNowS - 100;
        g.not_after = kNowS + 3600;
        g.signature = org.sign(g.signing_bytes());
        return g;
    }

    OrgCallRequest request(const ProofSpec& spec, std::uint64_t call_id = 9) const {
        RpcRequest r;
        r.service = "echo";
        r.body = Bytes::copy_from(std::string_view("ping"));
        r.flags = spec.flags;
        r.deadline_ns = kNowNs + 5'000'000'000ull;

        identity::OrgAdmissionProof p;
        p.certificate = cert_for(spec.member.entity_id().bytes, spec.generation);
        p.dispatcher.org_id = org.entity_id().bytes;
        p.dispatcher.member = spec.member.entity_id().bytes;
        p.dispatcher.not_before = kNowS - 100;
        p.dispatcher.not_after = kNowS + 3600;
        p.dispatcher.signature = org.sign(p.dispatcher.signing_bytes());
        p.grant = spec.grant;
        p.expiry_nanos = spec.expiry_ns;
        const auto digest = *org_request_digest(r);
        const auto binding = identity::OrgCallBinding::build(p, org.entity_id().bytes, node_key.entity_id().bytes,
                                                             call_id, identity::org_capability_digest("zrpc:echo"),
                                                             digest);
        p.signature = spec.signer.sign(binding.digest());
        const auto bytes = p.encode_call();
        for (int i = 0; i < spec.proof_headers; ++i)
            r.headers.push_back(RpcHeader{std::string(kOrgAdmissionHeader), std::string(bytes.begin(), bytes.end())});

        BytesMut body;
        EXPECT_TRUE(RpcRequest::encode(r, body));
        RpcFrameHeader h;
        h.kind = 16;
        h.call_id = call_id;
        OrgCallRequest in;
        in.payload = build_rpc_frame(h, body.freeze().span());
        in.call_id = call_id;
        in.caller = keypair_b().entity_id().bytes;
        in.service = "echo";
        in.registration.access = OrgAccess::SameOrg;
        in.clock = mesh::AdmissionClock{kNowNs, std::chrono::steady_clock::now()};
        in.sender = 42;
        in.session = 3;
        in.session_current = true;
        return in;
    }
    OrgAdmission admit(OrgCallRequest in) { return admit_org_call(gate, std::move(in)); }
};

std::optional<std::uint16_t> code_of(const OrgAdmission& a) {
    if (auto* r = std::get_if<OrgRefusal>(&a)) return static_cast<std::uint16_t>(*r);
    return std::nullopt;
}

TEST(OrgAdmission, MemberWithAValidProofIsAdmittedOnce) {
    Fixture f;
    auto first = f.admit(f.request({}));
    ASSERT_TRUE(std::holds_alternative<AdmittedOrgCall>(first)) << code_of(first).value_or(0);
    auto& call = std::get<AdmittedOrgCall>(first);
    const auto b = keypair_b().entity_id().bytes;
    const auto a = f.org.entity_id().bytes;
    const auto n = f.node_key.entity_id().bytes;
    const auto cap = identity::org_capability_digest("zrpc:echo");
    EXPECT_TRUE(std::equal(b.begin(), b.end(), call.verified.begin()));
    EXPECT_TRUE(std::equal(a.begin(), a.end(), call.verified.begin() + 32));
    EXPECT_TRUE(std::equal(a.begin(), a.end(), call.verified.begin() + 64));
    EXPECT_TRUE(std::equal(n.begin(), n.end(), call.verified.begin() + 96));
    EXPECT_TRUE(std::equal(cap.begin(), cap.end(), call.verified.begin() + 128));
    const std::uint64_t exp = (kNowS + 3600) * 1'000'000'000ull;
    EXPECT_EQ(call.credential_expiry,
              (std::vector<std::optional<std::uint64_t>>{exp, exp, exp})) << "certificate, dispatcher, owner";
    EXPECT_EQ(call.generation, 7u);
    EXPECT_EQ(f.gate.state->record_state(mesh::CallKey{b, 9}), 1) << "activated";

    EXPECT_EQ(code_of(f.admit(f.request({}))), 8) << "the same call still in flight";
    call.admission.guard.release();
    EXPECT_EQ(f.gate.state->size(), 0u);
    EXPECT_EQ(code_of(f.admit(f.request({}))), 30) << "the same proof again";
    EXPECT_EQ(f.gate.state->size(), 0u) << "a refusal leaves no call behind";
}

TEST(OrgAdmission, RefusalCodesInOrder) {
    using SpecEdit = std::function<void(Fixture&, ProofSpec&)>;
    using RequestEdit = std::function<void(OrgCallRequest&)>;
    struct Case {
        const char* what;
        SpecEdit spec;
        RequestEdit req;
        std::uint16_t code;
    };
    const Case cases[] = {
        {"not on the current session", {}, [](OrgCallRequest& r) { r.session_current = false; }, 29},
        {"retired session", [](Fixture& f, ProofSpec&) { f.node->retired = true; }, {}, 29},
        {"shutting down", [](Fixture& f, ProofSpec&) { f.node->shutdown = true; }, {}, 28},
        {"no node authority", [](Fixture& f, ProofSpec&) { f.node->auth = nullptr; }, {}, 28},
        {"a gate without its node", [](Fixture& f, ProofSpec&) { f.gate.node = nullptr; }, {}, 28},
        {"a gate without its node, off the current session", [](Fixture& f, ProofSpec&) { f.gate.node = nullptr; },
         [](OrgCallRequest& r) { r.session_current = false; }, 29},
        {"access unset", {}, [](OrgCallRequest& r) { r.registration.access = OrgAccess::Unset; }, 0},
        {"no proof header", [](Fixture&, ProofSpec& s) { s.proof_headers = 0; }, {}, 1},
        {"two proof headers", [](Fixture&, ProofSpec& s) { s.proof_headers = 2; }, {}, 2},
        {"undecodable request", {}, [](OrgCallRequest& r) { r.payload = r.payload.slice(0, 40); }, 3},
        {"streaming request to a unary service",
         [](Fixture&, ProofSpec& s) { s.flags = FLAG_RPC_STREAMING_RESPONSE; }, {}, 4},
        {"certificate for another member", [](Fixture&, ProofSpec& s) { s.member = keypair_n(9); }, {}, 12},
        {"grant to a same_org service", [](Fixture& f, ProofSpec& s) { s.grant = f.grant(); }, {}, 14},
        {"granted service without grant", {}, [](OrgCallRequest& r) { r.registration.access = OrgAccess::Granted; },
         15},
        {"grant without INVOKE", [](Fixture& f, ProofSpec& s) { s.grant = f.grant(identity::kGrantRightDiscover); },
         [](OrgCallRequest& r) { r.registration.access = OrgAccess::Granted; }, 18},
        {"proof expired", [](Fixture&, ProofSpec& s) { s.expiry_ns = kNowNs - 120'000'000'000ull; }, {}, 26},
        {"proof too far ahead", [](Fixture&, ProofSpec& s) { s.expiry_ns = kNowNs + 600'000'000'000ull; }, {}, 26},
        {"signed by another key", [](Fixture&, ProofSpec& s) { s.signer = keypair_n(9); }, {}, 27},
        {"predicate refuses", {},
         [](OrgCallRequest& r) { r.registration.predicate = [](const VerifiedCaller&) { return false; }; }, 36},
        {"empty failure bucket",
         [](Fixture& f, ProofSpec&) {
             const auto now = std::chrono::steady_clock::now();
             f.gate.limiter->charge(42, now);
             f.gate.limiter->charge(42, now);
         },
         {}, 255},
    };
    for (const auto& c : cases) {
        Fixture f;
        ProofSpec spec;
        if (c.spec) c.spec(f, spec);
        OrgCallRequest in = f.request(spec);
        if (c.req) c.req(in);
        EXPECT_EQ(code_of(f.admit(std::move(in))), c.code) << c.what;
        EXPECT_EQ(f.gate.state->size(), 0u) << c.what << ": no call left behind";
        EXPECT_EQ(f.gate.replay->total(), c.code == 36 ? 1u : 0u) << c.what << ": replay recorded only from step 26";
    }
}

TEST(OrgAdmission, RevocationFloorAboveTheGenerationRevokes) {
    const std::string a = hex_encode(keypair_a().entity_id().bytes);
    const std::string b = hex_encode(keypair_b().entity_id().bytes);
    for (const auto& [floor, code] : std::vector<std::pair<std::uint32_t, std::optional<std::uint16_t>>>{
             {7, std::nullopt}, {8, 24}}) {
        Fixture f(R"({"version":1,"floors":[{"org":")" + a + R"(","member":")" + b + R"(","floor":)" +
                  std::to_string(floor) + "}]}");
        EXPECT_EQ(code_of(f.admit(f.request({}))), code) << "floor " << floor;
    }
}

TEST(OrgAdmission, GrantedServiceAdmitsAGrantForThisNode) {
    Fixture f;
    ProofSpec spec;
    spec.grant = f.grant();
    auto in = f.request(spec);
    in.registration.access = OrgAccess::Granted;
    auto r = f.admit(std::move(in));
    ASSERT_TRUE(std::holds_alternative<AdmittedOrgCall>(r)) << code_of(r).value_or(0);
    EXPECT_EQ(std::get<AdmittedOrgCall>(r).credential_expiry.size(), 4u) << "the grant's expiry too";
}

TEST(OrgAdmission, ChargingRuleAndRefusalBuckets) {
    EXPECT_FALSE(refusal_is_charged(29));
    EXPECT_FALSE(refusal_is_charged(255));
    for (std::uint16_t c : {0, 1, 3, 4, 8, 9, 27, 30, 36}) EXPECT_TRUE(refusal_is_charged(c)) << c;
    EXPECT_EQ(request_stream_kind(0), 0);
    EXPECT_EQ(request_stream_kind(FLAG_RPC_STREAMING_RESPONSE), 1);
    EXPECT_EQ(request_stream_kind(FLAG_RPC_CLIENT_STREAMING_REQUEST), 2);
    EXPECT_EQ(request_stream_kind(FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST), 3);
}

}  // namespace org_admission_test
}  // namespace zor::rpc
