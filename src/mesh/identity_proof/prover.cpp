#include "mesh/identity_proof/prover.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>

#include "base/hex.h"
#include "crypto/random.h"
#include "identity/chain.h"
#include "identity/proof.h"
#include "mesh/channels.h"
#include "mesh/config.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/membership/reply_wait.h"
#include "mesh/membership/request.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/transport.h"
#include "net/peer_session.h"

namespace zor::mesh {
namespace {

using bus::AdapterError;

std::optional<uint64_t> verifier_session(const SendContext& send, uint64_t verifier) {
    std::optional<SessionEntry> e = send.peers->entry(verifier);
    if (!e || !e->session) return std::nullopt;
    return e->session->session_id();
}

AdapterError no_session(uint64_t verifier) {
    return AdapterError::connection("no session to identity verifier " + hex_0x(verifier));
}

// One request cycle: `m` (built with the cycle's nonce) sent until a reply
// from `verifier` comes or every attempt's deadline passed.
rt::Task<Result<IdentityProofReply, AdapterError>> request_cycle(ProveContext ctx, uint64_t verifier,
                                                                 IdentityProofMessage m) {
    const uint64_t nonce = crypto::random_u64();
    std::visit([nonce](auto& v) { v.nonce = nonce; }, m);
    const Bytes message = Bytes::from_vector(encode_identity_proof(m));

    auto [tx, rx] = rt::oneshot::channel<IdentityProofReply>();
    ctx.ids->pending_identity_proofs->insert(nonce, verifier, std::move(tx));
    const PendingReplyGuard<IdentityProofReply> guard(ctx.ids->pending_identity_proofs, nonce);

    const uint32_t attempts = ctx.attempts == 0 ? 1 : ctx.attempts;
    const Duration budget = per_attempt_wait(ctx.timeout, 4);
    std::string closed = "identity proof reply channel closed";
    Result<std::optional<IdentityProofReply>, AdapterError> got =
        co_await send_until_reply(ctx.send, verifier, SUBPROTOCOL_IDENTITY_PROOF, message, std::move(rx), attempts,
                                  per_attempt_wait(budget, attempts), std::move(closed));
    if (!got) co_return Err(std::move(got.error()));
    if (!*got) {
        co_return Err(AdapterError::connection("identity proof timeout (" + budget.debug() + ", " +
                                               std::to_string(attempts) + " attempts) with verifier " +
                                               hex_0x(verifier)));
    }
    co_return std::move(**got);
}

}  // namespace

rt::Task<Result<void, AdapterError>> prove_identity(ProveContext ctx, uint64_t verifier) {
    if (!verifier_session(ctx.send, verifier)) co_return Err(no_session(verifier));
    for (int exchange = 0; exchange < 2; ++exchange) {
        const std::optional<uint64_t> session = verifier_session(ctx.send, verifier);
        if (!session) co_return Err(no_session(verifier));

        IdentityProofMessage ask = ProofChallengeRequest{};
        Result<IdentityProofReply, AdapterError> first = co_await request_cycle(ctx, verifier, std::move(ask));
        if (!first) co_return Err(std::move(first.error()));
        if (const auto* v = std::get_if<ProofVerdict>(&*first)) {
            co_return Err(AdapterError::connection("identity verifier " + hex_0x(verifier) +
                                                   " refused to issue a challenge: " +
                                                   std::string(refusal_text(v->refusal))));
        }
        const ProofChallenge challenge = std::get<ProofChallenge>(*first);
        auto signature = identity::prove_identity(ctx.keypair, challenge.verifier, *session, challenge.challenge);
        if (!signature) {
            co_return Err(AdapterError::connection("cannot prove identity without a signing key: " +
                                                   signature.error().display()));
        }
        IdentityProofMessage proof =
            ProofSubmission{0, ctx.keypair.entity_id(), challenge.challenge, *signature};
        Result<IdentityProofReply, AdapterError> second = co_await request_cycle(ctx, verifier, std::move(proof));
        if (!second) co_return Err(std::move(second.error()));
        const auto* verdict = std::get_if<ProofVerdict>(&*second);
        if (!verdict) {
            co_return Err(AdapterError::connection("identity verifier " + hex_0x(verifier) +
                                                   " answered a proof with a challenge"));
        }
        if (verdict->accepted) {
            ctx.ids->proven_identity_sessions->insert(verifier, *session);
            co_return Result<void, AdapterError>{};
        }
        if (exchange == 0 && verdict->refusal == IdentityProofRefusal::NoLiveChallenge) continue;
        co_return Err(AdapterError::connection("identity verifier " + hex_0x(verifier) + " refused the proof: " +
                                               std::string(refusal_text(verdict->refusal))));
    }
    co_return Err(AdapterError::connection("identity verifier " + hex_0x(verifier) + " refused the proof: " +
                                           std::string(refusal_text(IdentityProofRefusal::NoLiveChallenge))));
}

namespace {

ProveContext prove_context(const MeshNode& node) {
    const MeshNodeConfig& cfg = node.core()->config;
    return ProveContext{
        SendContext{node.peers(), node.transport()->sender(), node.node_id(), static_cast<uint32_t>(node.node_id())},
        node.peer_identity(), node.core()->identity, cfg.identity_proof_timeout, cfg.identity_proof_attempts};
}

// A proof first unless the publisher accepted one on the current session;
// its failure is dropped: the publisher decides on the request alone.
rt::Task<Result<void, AdapterError>> subscribe_with_token(ProveContext prove, MembershipRequestContext request,
                                                          uint64_t publisher, channel::ChannelName channel,
                                                          std::vector<uint8_t> chain) {
    if (const std::optional<uint64_t> session = verifier_session(prove.send, publisher)) {
        if (prove.ids->proven_identity_sessions->get(publisher) != session) {
            (void)co_await prove_identity(prove, publisher);
        }
    }
    MembershipRequest req{publisher, std::move(channel), true, std::move(chain), std::nullopt};
    Result<MembershipOutcome, AdapterError> out = co_await send_membership_request(std::move(request), std::move(req));
    if (!out) co_return Err(std::move(out.error()));
    co_return membership_outcome_result(*out);
}

}  // namespace

void install_identity_proofs(const MeshNode& node) {
    const MeshNodeConfig& cfg = node.core()->config;
    PeerIdentity& ids = *node.peer_identity();
    ids.local_entity = node.core()->identity.entity_id();
    ids.peer_backoff = std::make_shared<PeerStrikes>(
        PeerStrikeSettings{cfg.peer_backoff_limit, cfg.peer_backoff_window, cfg.peer_backoff_block},
        node.core()->shard_count);
}

rt::Task<Result<void, AdapterError>> MeshNode::prove_identity(uint64_t verifier) const {
    return mesh::prove_identity(prove_context(*this), verifier);
}

rt::Task<Result<void, AdapterError>> MeshNode::subscribe_channel_with_token(uint64_t publisher,
                                                                           channel::ChannelName channel,
                                                                           identity::PermissionToken token) const {
    const MeshNodeConfig& cfg = core()->config;
    MembershipRequestContext request{
        SendContext{peers(), transport()->sender(), node_id(), static_cast<uint32_t>(node_id())},
        channels()->pending_membership_acks, cfg.membership_ack_timeout, cfg.membership_attempts};
    std::vector<uint8_t> chain = identity::DelegationChain{{std::move(token)}}.to_bytes();
    return subscribe_with_token(prove_context(*this), std::move(request), publisher, std::move(channel),
                                std::move(chain));
}

}  // namespace zor::mesh
