// What an organisation admission proof covers: the request without its
// "zor-org-admission" headers, hashed into a 32-byte digest. The caller
// computes it before adding its proof header; the callee recomputes it over
// the request it received.
#pragma once

#include "rpc/wire/message.h"

#include <array>
#include <cstdint>
#include <optional>

namespace zor::rpc {

using OrgRequestDigest = std::array<std::uint8_t, 32>;

// Copies of the headers not named exactly "zor-org-admission", in order.
RpcHeaders without_admission_headers(const RpcHeaders& headers);
// Removes, in place, every header named exactly "zor-org-admission"; the
// others keep their order. Returns how many it removed.
std::size_t strip_admission_headers(RpcHeaders& headers);

// BLAKE3 key derivation (context "fda-xyv-ctj-wturfzb-u2") over the REQUEST
// encoding of `request` without its admission headers, after the wire-bounds
// check of the request as handed in.
Result<OrgRequestDigest, RpcWireError> org_request_digest(const RpcRequest& request);

// For a REQUEST frame that carries admission headers: a copy whose body is
// re-encoded without them (header and channel-hash word as received).
// nullopt when the frame is left as it is: not a REQUEST, no "zor-org-admission"
// bytes anywhere, a body that does not decode (the server answers it), or no
// header of exactly that name.
std::optional<Bytes> strip_admission_from_frame(const Bytes& frame);

}  // namespace zor::rpc
