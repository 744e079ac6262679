#include "rpc/wire/admission.h"

#include "crypto/blake3.h"
#include "rpc/wire/frame.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace zor::rpc {

namespace {
constexpr std::string_view kOrgDigestContext = "fda-xyv-ctj-wturfzb-u2";
}

RpcHeaders without_admission_headers(const RpcHeaders& headers) {
    RpcHeaders out;
    for (const auto& h : headers)
        if (h.name != kOrgAdmissionHeader) out.push_back(h);
    return out;
}

std::size_t strip_admission_headers(RpcHeaders& headers) {
    return std::erase_if(headers, [](const RpcHeader& h) { return h.name == kOrgAdmissionHeader; });
}

Result<OrgRequestDigest, RpcWireError> org_request_digest(const RpcRequest& request) {
    ZOR_TRY(check_request_wire_bounds(request));
    RpcRequest stripped;
    stripped.service = request.service;
    stripped.deadline_ns = request.deadline_ns;
    stripped.flags = request.flags;
    stripped.body = request.body;  // shared
    stripped.headers = without_admission_headers(request.headers);
    BytesMut buf(stripped.encoded_len());
    // Within the bounds already; only a malformed name (empty or not UTF-8)
    // can still refuse, and such a request has no encoding to cover.
    ZOR_TRY(RpcRequest::encode(stripped, buf));
    const auto key = crypto::blake3_derive_key(kOrgDigestContext, std::span<const std::uint8_t>(buf.data(), buf.size()));
    OrgRequestDigest out;
    std::memcpy(out.data(), key.data(), out.size());
    return out;
}

std::optional<Bytes> strip_admission_from_frame(const Bytes& frame) {
    if (frame.size() < kRpcFrameHeaderLen || frame[0] != static_cast<std::uint8_t>(RpcFrameKind::Request))
        return std::nullopt;
    if (frame.view().find(kOrgAdmissionHeader) == std::string_view::npos) return std::nullopt;
    auto req = RpcRequest::decode(frame.slice(kRpcFrameHeaderLen));
    if (!req) return std::nullopt;
    if (strip_admission_headers(req->headers) == 0) return std::nullopt;
    BytesMut out(kRpcFrameHeaderLen + req->encoded_len());
    out.append(std::span<const std::uint8_t>(frame.data(), kRpcFrameHeaderLen));
    // A decoded request, less some headers, is within the bounds.
    if (!RpcRequest::encode(*req, out)) return std::nullopt;
    return out.freeze();
}

}  // namespace zor::rpc
