#include "mesh/connect/handshake_errors.h"

namespace zor::mesh {

using net::session::HandshakeError;

net::session::HandshakeAttempts handshake_attempts(const MeshNodeConfig& cfg) {
    return {cfg.handshake_timeout, cfg.handshake_retries, cfg.timings.handshake_retry_step,
            cfg.timings.handshake_repeat_first};
}

namespace {

bus::AdapterError as_adapter_error(HandshakeError e) {
    if (e.kind == HandshakeError::Kind::Fatal) return bus::AdapterError::fatal(std::move(e.message));
    return bus::AdapterError::connection(std::move(e.message));
}

}  // namespace

bus::AdapterError connect_error(HandshakeError e) { return as_adapter_error(std::move(e)); }

bus::AdapterError accept_error(HandshakeError e) {
    const std::string source = e.cause_source ? e.cause_source->to_string() : std::string();
    switch (e.cause) {
        case HandshakeError::Cause::Undecrypted:
            e.message = "handshake timeout (last handshake datagram from " + source + ": " + e.cause_detail +
                        " did not decrypt under this pairing's prologue \xE2\x80\x94 wrong PSK, wrong peer key, or "
                        "another pairing's msg1)";
            break;
        case HandshakeError::Cause::Paced:
            e.message = "handshake timeout (across this accept every handshake datagram the responder saw was "
                        "dropped before Noise by its pacing budget, most recently one from " +
                        source +
                        " \xE2\x80\x94 under handshake traffic this heavy the peer's msg1 may never have been read)";
            break;
        case HandshakeError::Cause::None: break;
    }
    return as_adapter_error(std::move(e));
}

}  // namespace zor::mesh
