#include "wire/packet_cipher.h"

#include <algorithm>
#include <vector>

#include "crypto/secret.h"

namespace zor::wire {

PacketCipher::PacketCipher(const crypto::Key32& key, uint64_t session_id, std::shared_ptr<NonceCounter> counter)
    : cipher_(key), counter_(std::move(counter)), nonce_prefix_(nonce_prefix_for(session_id)) {}

void PacketCipher::rekey(const crypto::Key32& key, uint64_t session_id, std::shared_ptr<NonceCounter> counter) {
  cipher_.rekey(key);
  counter_ = std::move(counter);
  nonce_prefix_ = nonce_prefix_for(session_id);
  replay_ = ReplayWindow{};
}

bool PacketCipher::verify_heartbeat(const ZorHeader& header, const Bytes& payload) {
  if (payload.size() != TAG_LEN) return false;
  // Opening an empty payload with `payload` as its tag checks the tag in
  // constant time, through this receive state's own cipher.
  const AssociatedData ad = header.associated_data();
  if (!open_in_place(header.nonce_counter, ad, {}, payload.span().first<TAG_LEN>())) return false;
  return check_replay(header.nonce_counter);
}

Result<void, crypto::CryptoError> open_payload_in_place(PacketCipher& rx, uint64_t counter,
                                                        const AssociatedData& ad, std::span<uint8_t> sealed) {
  if (sealed.size() < TAG_LEN) return Err(crypto::CryptoError::decryption("buffer too small"));
  // The tag is read where it lies: the AEAD only reads it, and it does not
  // overlap the bytes opened in place.
  const size_t len = sealed.size() - TAG_LEN;
  if (!rx.open_in_place(counter, ad, sealed.first(len), sealed.subspan(len).first<TAG_LEN>())) {
    crypto::wipe(sealed.data(), sealed.size());
    return Err(crypto::CryptoError::decryption("decryption failed"));
  }
  return {};
}

Result<Bytes, crypto::CryptoError> decrypt_payload(PacketCipher& rx, uint64_t counter, const AssociatedData& ad,
                                                   const Bytes& sealed) {
  BytesMut copy(sealed.size());
  copy.append(sealed.span());
  if (auto r = open_payload_in_place(rx, counter, ad, copy.span()); !r) return Err(std::move(r).error());
  copy.resize(sealed.size() - TAG_LEN);
  return copy.freeze();
}

}  // namespace zor::wire
