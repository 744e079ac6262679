// links: zor_mesh
//
// Organisation-scoped records accepted per second against the cryptography
// an acceptance cannot avoid. Ours is the receive path of one record short
// of the network: the 0x0C04 arm's checks (shape, the record's Ed25519
// signature, freshness, replay table) and the acceptance (audience, the
// provider certificate's Ed25519 signature, XChaCha20-Poly1305 opening,
// capability digests, the discovery table's commit). The reference is
// libsodium doing the two verifications and the opening over the same bytes
// and nothing else. Repetitions alternate ours and the reference; the ratio
// is ours / reference throughput (higher is better).
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/endian.h"
#include "identity/org_scoped.h"
#include "mesh/authority/node_authority.h"
#include "mesh/authority/revocation_store.h"
#include "mesh/org/accept.h"
#include "mesh/org/scoped_records.h"
#include "mesh/org/scoped_replay.h"
#include "mesh/org_state.h"
#include "report.h"
#include "seeded_keys.h"

namespace {

using namespace zor;
using namespace zor::mesh;
using Clock = std::chrono::steady_clock;

using bench::seeded_keypair;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr int kPerRep = 1000;

struct Setup {
    identity::EntityKeypair provider = seeded_keypair(1), org = seeded_keypair(2), receiver = seeded_keypair(3);
    NodeAuthority receiver_auth;
    std::vector<std::vector<std::uint8_t>> events;  // 01 00 | record

    NodeAuthority authority_for(const identity::EntityKeypair& node) const {
        NodeAuthority a;
        a.owner_org = org.entity_id().bytes;
        auto& c = a.owner_cert;
        c.org_id = org.entity_id().bytes;
        c.member = node.entity_id().bytes;
        c.not_before = kNow - 1000;
        c.not_after = kNow + 86'400;
        c.generation = 1;
        c.signature = org.sign(c.signing_bytes());
        std::array<std::uint8_t, 96> rec{};
        std::fill(rec.begin() + 32, rec.begin() + 64, 0x33);
        std::fill(rec.begin() + 64, rec.end(), 0x5a);
        a.owner_audience.assign(rec);
        a.revocation = RevocationStore::detached({});
        return a;
    }

    Setup() {
        receiver_auth = authority_for(receiver);
        const auto pa = authority_for(provider);
        const std::vector<std::string> names = {"alpha", "beta", "gamma"};
        for (int v = 1; v <= kPerRep; ++v) {
            ScopedRecordInputs in;
            in.keypair = &provider;
            in.owner_org = pa.owner_org;
            in.owner_cert = pa.owner_cert;
            in.version = static_cast<std::uint64_t>(v);
            in.now = kNow;
            in.ttl_secs = 300;
            auto r = same_org_records(in, owner_audience_binding(pa), owner_audience_secret(pa), names).at(0);
            std::vector<std::uint8_t> e(r.size() + 2);
            e[0] = 1;
            std::copy(r.begin(), r.end(), e.begin() + 2);
            events.push_back(std::move(e));
        }
    }
};

double ours(Setup& s) {
    auto org = std::make_shared<OrgState>();
    org->revocation.store(s.receiver_auth.revocation);
    org->authority.store(std::make_shared<const NodeAuthority>(s.receiver_auth));
    const std::uint64_t sender = s.provider.node_id();
    const auto start = Clock::now();
    for (const auto& e : s.events) {
        ScopedEventOutcome out;
        if (check_scoped_event(e, sender, kNow, *org->scoped_replay, out) != ScopedEventDrop::None || !out.open) {
            std::fprintf(stderr, "arm dropped a record\n");
            std::exit(1);
        }
        (void)accept_org_scoped_announcement(*org, *out.open, kNow);
    }
    const double rate = kPerRep / std::chrono::duration<double>(Clock::now() - start).count();
    if (org->scoped_stats->inserted.load() + org->scoped_stats->replaced.load() != kPerRep) {
        std::fprintf(stderr, "records not accepted\n");
        std::exit(1);
    }
    return rate;
}

double reference(Setup& s) {
    const auto& cert = s.receiver_auth.owner_cert;  // same sizes as the provider's
    const auto cert_msg = cert.signing_bytes();
    std::vector<std::uint8_t> plain(6144);
    std::array<std::uint8_t, 32> key;
    key.fill(0x5a);  // the owner audience secret
    const auto start = Clock::now();
    for (const auto& e : s.events) {
        const std::uint8_t* rec = e.data() + 2;
        const std::size_t n = load_le<std::uint16_t>(rec + 325);
        const std::size_t ctx = identity::kScopedSignContext.size();
        std::vector<std::uint8_t> msg(ctx + 327 + n);
        std::copy(identity::kScopedSignContext.begin(), identity::kScopedSignContext.end(), msg.begin());
        std::copy(rec, rec + 327 + n, msg.begin() + static_cast<std::ptrdiff_t>(ctx));
        bool ok = crypto_sign_verify_detached(rec + 327 + n, msg.data(), msg.size(), rec + 1) == 0;
        ok = ok && crypto_sign_verify_detached(cert.signature.data(), cert_msg.data(), cert_msg.size(),
                                               cert.org_id.data()) == 0;
        std::uint8_t ad[144];
        std::copy(rec + 1, rec + 65, ad);
        std::copy(rec + 221, rec + 301, ad + 64);
        unsigned long long plain_len = 0;
        ok = ok && crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, rec + 327, n, ad,
                                                              sizeof ad, rec + 301, key.data()) == 0;
        if (!ok) {
            std::fprintf(stderr, "reference check failed\n");
            std::exit(1);
        }
    }
    return kPerRep / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    Setup s;
    const auto r = bench::interleave(bench::repetitions(argc, argv, 7), [&] { return ours(s); }, [&] { return reference(s); });
    bench::print_interleaved("organisation-scoped records accepted (arm + acceptance, 2 Ed25519 + XChaCha20-Poly1305)",
                             "records", "2 libsodium verifications + 1 opening of the same bytes", r);
    return 0;
}
