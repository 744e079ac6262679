// links: zor_mesh
//
// Presentations admitted per second against the Ed25519 verifications an
// admission cannot avoid. Each admission is one challenge request and one
// presentation with a chained credential set (issuer grant, grant): the
// handler verifies the issuer grant against the root, the grant against
// the delegate and the presentation against the subject. The reference is
// those three libsodium verifications over the same messages and nothing
// else. Repetitions alternate ours and the reference; the ratio is ours /
// reference throughput (higher is better).
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mesh/subnet/admission.h"
#include "report.h"
#include "seeded_keys.h"

namespace {

using namespace zor;
using namespace zor::mesh;
using Clock = std::chrono::steady_clock;

using bench::seeded_keypair;

constexpr std::uint64_t kWall = 1'800'000'000;
constexpr int kPerRep = 2000;

struct Setup {
    identity::EntityKeypair root = seeded_keypair(1), delegate = seeded_keypair(2), subject = seeded_keypair(3),
                            verifier = seeded_keypair(4);
    std::vector<SubnetAuthorityConfig> authorities;
    identity::SubnetCredentialSet set;
    SubnetFloors floors{8};
    AdmittedMembers members{8};

    Setup() {
        SubnetAuthorityConfig a;
        a.authority.fill(0xA1);
        a.roots = {root.entity_id().bytes};
        a.maximum_grant_lifetime_secs = 86'400;
        authorities = {a};
        identity::SubnetIssuerGrant i;
        i.authority = a.authority;
        i.subnet = SubnetId{0x05000000};
        i.delegate = delegate.entity_id().bytes;
        i.rights = 7;
        i.not_before = kWall - 1000;
        i.not_after = kWall + 10'000;
        i.signature = root.sign(i.signed_message());
        identity::SubnetGrant& g = set.grant;
        g.authority = a.authority;
        g.subnet = SubnetId{0x05070000};
        g.issuer = delegate.entity_id().bytes;
        g.subject = subject.entity_id().bytes;
        g.rights = 3;
        g.not_before = kWall - 100;
        g.not_after = kWall + 3600;
        g.signature = delegate.sign(g.signed_message());
        set.issuer = i;
    }
};

double ours(Setup& s, SubnetAdmission& admission) {
    SubnetAdmission::Context ctx;
    ctx.self = s.verifier.entity_id().bytes;
    ctx.authorities = s.authorities;
    ctx.floors = &s.floors;
    ctx.members = &s.members;
    ctx.session_generation = 1;
    ctx.now = Clock::now();
    ctx.wall_now = kWall;
    const std::uint64_t peer = s.subject.node_id();
    const auto canonical = s.set.encode();
    const auto set_id = s.set.id();
    const auto start = Clock::now();
    for (int n = 0; n < kPerRep; ++n) {
        auto c = admission.handle(peer, {1, AdmissionChallengeRequest{}}, ctx);
        const auto& ch = std::get<AdmissionChallenge>(c->body);
        identity::SubnetPresentation p;
        p.subject = s.subject.entity_id().bytes;
        p.credential_set_id = set_id;
        p.session_generation = ch.session_generation;
        p.verifier = ch.verifier;
        p.challenge = ch.challenge;
        p.authority = s.authorities[0].authority;
        p.subnet = SubnetId{0x05070100};
        p.rights = 1;
        p.signature = s.subject.sign(p.signed_message());
        // The presenter's signature is made inside the loop; the reference
        // makes it too, so both sides carry the same extra work.
        SubnetAdmissionMessage m{2, AdmissionPresentation{p, canonical, s.set}};
        auto r = admission.handle(peer, m, ctx);
        if (std::get<AdmissionResult>(r->body).code != kSubnetSuccessByte) {
            std::fprintf(stderr, "admission refused: %d\n", std::get<AdmissionResult>(r->body).code);
            std::exit(1);
        }
    }
    return kPerRep / std::chrono::duration<double>(Clock::now() - start).count();
}

double reference(Setup& s) {
    const auto issuer_msg = s.set.issuer->signed_message();
    const auto grant_msg = s.set.grant.signed_message();
    identity::SubnetPresentation p;
    p.subject = s.subject.entity_id().bytes;
    p.rights = 1;
    const auto start = Clock::now();
    for (int n = 0; n < kPerRep; ++n) {
        p.challenge[0] = static_cast<std::uint8_t>(n);
        const auto msg = p.signed_message();
        p.signature = s.subject.sign(msg);  // the presenter's signature, as in ours
        bool ok = crypto_sign_verify_detached(s.set.issuer->signature.data(), issuer_msg.data(), issuer_msg.size(),
                                              s.root.entity_id().bytes.data()) == 0;
        ok = ok && crypto_sign_verify_detached(s.set.grant.signature.data(), grant_msg.data(), grant_msg.size(),
                                               s.delegate.entity_id().bytes.data()) == 0;
        ok = ok && crypto_sign_verify_detached(p.signature.data(), msg.data(), msg.size(), p.subject.data()) == 0;
        if (!ok) std::exit(1);
    }
    return kPerRep / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    Setup s;
    SubnetAdmission admission(8);
    const auto r = bench::interleave(bench::repetitions(argc, argv, 7), [&] { return ours(s, admission); },
                                     [&] { return reference(s); });
    bench::print_interleaved("subnet admission, chained set (challenge + presentation, 3 Ed25519 checks)", "admissions",
                             "3 libsodium verifications + the presenter's signature", r);
    return 0;
}
