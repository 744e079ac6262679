#include "identity/join_request.h"

#include <cstring>

#include "identity/layout.h"

namespace zor::identity {

namespace {

constexpr std::string_view kMagic = "ZMJ1";

// Writes into a buffer sized beforehand.
struct Cursor {
  uint8_t* p;
  void raw(const void* src, size_t n) {
    if (n != 0) std::memcpy(p, src, n);
    p += n;
  }
  void u32(uint32_t v) {
    store_le(p, v);
    p += 4;
  }
  void text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
};

}  // namespace

std::vector<uint8_t> JoinRequest::encode() const {
  size_t total = kJoinRequestFixedLen + name.size();
  for (const auto& t : tags) total += 4 + t.size();
  std::vector<uint8_t> out(total);
  Cursor c{out.data()};
  c.raw(kMagic.data(), kMagic.size());
  c.raw(device.bytes.data(), 32);
  c.raw(nonce.data(), nonce.size());
  c.raw(root.bytes.data(), 32);
  c.raw(signature.data(), signature.size());
  c.text(name);
  c.u32(static_cast<uint32_t>(tags.size()));
  for (const auto& t : tags) c.text(t);
  return out;
}

}  // namespace zor::identity
