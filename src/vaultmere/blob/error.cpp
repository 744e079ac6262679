#include "vaultmere/blob/error.h"


#include "base/hex.h"
#include "vaultmere/blob/text.h"

namespace zor::vaultmere {

std::string hash_hex(const Hash32& h) { return hex_encode(std::span<const uint8_t>(h)); }

std::string BlobError::display() const {
  switch (kind) {
    case Kind::HashMismatch:
      return cat("blob hash mismatch (expected ", hash_hex(expected), ", got ", hash_hex(got), ")");
    case Kind::SchemeNotSupported:
      return "blob scheme not supported: " + text;
    case Kind::NotFound:
      return "blob not found: " + text;
    case Kind::Backend:
      return "blob backend error: " + text;
    case Kind::Cancelled:
      return "blob fetch cancelled";
    case Kind::VersionNotSupported:
      return cat("blob ref version ", unsigned{version}, " not supported");
    case Kind::DecodeFailed:
      return "blob ref decode failed: " + text;
    case Kind::NotConfigured:
      return "blob adapter not configured: channel's VopexFileConfig has no blob_adapter_id";
    case Kind::AdapterNotRegistered:
      return "blob adapter \"" + text + "\" not registered";
    case Kind::Unauthorized:
      return "blob op unauthorized: " + text;
    case Kind::ChunkTooShort:
      return cat("blob chunk ", hash_hex(expected), " too short: requested bytes [", start, ", ", end, "); backend returned ",
               got_len, " bytes");
  }
  return "blob error";
}

}  // namespace zor::vaultmere
