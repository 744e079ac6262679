// The sealed ceiling of the mesh benchmarks: one thread doing what a session
// must do for a batch of events, with nothing extra. Events are packed
// greedily behind their length prefixes into packets of header, payload and
// tag exactly as the mesh packs them; each payload is sealed in place with
// OpenSSL's EVP ChaCha20-Poly1305 (one context kept keyed, a fresh nonce per
// packet, the header as associated data); the packets leave with one
// sendmmsg and are taken with recvmmsg; each is opened with a second
// context and its events are walked. No runtime, no queue, no session
// table, no credit: the honest ceiling for a sealed event stream.
#pragma once

#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "plain_udp.h"
#include "wire/header.h"

namespace zor::bench {

class SealedWindow {
 public:
  // `batch` events of `event_len` bytes moved from socket `a` to socket `b`.
  SealedWindow(int a, int b, size_t event_len, size_t batch)
      : a_(a), b_(b), to_(bound_addr(b)), event_(event_len, 0x5A) {
    size_t in_packet = 0, payload = 0;
    for (size_t i = 0; i < batch; ++i) {
      const size_t one = event_len + wire::LENGTH_PREFIX_LEN;
      if (payload != 0 && payload + one > wire::MAX_PAYLOAD_LEN) {
        events_per_packet_.push_back(in_packet);
        in_packet = 0;
        payload = 0;
      }
      payload += one;
      ++in_packet;
    }
    events_per_packet_.push_back(in_packet);
    n_ = events_per_packet_.size();
    out_.assign(n_, std::vector<uint8_t>(wire::MAX_PACKET_LEN));
    in_.assign(n_, std::vector<uint8_t>(wire::MAX_PACKET_LEN));
    out_iov_.resize(n_);
    in_iov_.resize(n_);
    out_msgs_.resize(n_);
    in_msgs_.resize(n_);
    from_.resize(n_);
    for (size_t i = 0; i < n_; ++i) {
      out_msgs_[i].msg_hdr.msg_iov = &out_iov_[i];
      out_msgs_[i].msg_hdr.msg_iovlen = 1;
      out_msgs_[i].msg_hdr.msg_name = &to_;
      out_msgs_[i].msg_hdr.msg_namelen = sizeof to_;
      in_iov_[i] = iovec{in_[i].data(), in_[i].size()};
      in_msgs_[i].msg_hdr.msg_iov = &in_iov_[i];
      in_msgs_[i].msg_hdr.msg_iovlen = 1;
      in_msgs_[i].msg_hdr.msg_name = &from_[i];
    }
    uint8_t key[32];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    seal_ = EVP_CIPHER_CTX_new();
    open_ = EVP_CIPHER_CTX_new();
    cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ok_ = seal_ && open_ && cipher_ && EVP_EncryptInit_ex(seal_, cipher_, nullptr, key, nullptr) == 1 &&
          EVP_DecryptInit_ex(open_, cipher_, nullptr, key, nullptr) == 1;
  }
  ~SealedWindow() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
    EVP_CIPHER_free(cipher_);
  }
  SealedWindow(const SealedWindow&) = delete;
  SealedWindow& operator=(const SealedWindow&) = delete;

  // Packs, seals, sends, receives, opens and walks one batch; false when a
  // socket or the cipher failed, or an event went missing.
  bool round_trip() {
    if (!ok_) return false;
    for (size_t i = 0; i < n_; ++i) {
      const size_t len = pack_and_seal(i);
      if (len == 0) return false;
      out_iov_[i] = iovec{out_[i].data(), len};
    }
    size_t sent = 0, got = 0;
    while (sent < n_) {
      const int k = ::sendmmsg(a_, out_msgs_.data() + sent, static_cast<unsigned>(n_ - sent), 0);
      if (k <= 0) return false;
      sent += static_cast<size_t>(k);
    }
    size_t events = 0;
    while (got < n_) {
      for (size_t i = got; i < n_; ++i) in_msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
      const int k = ::recvmmsg(b_, in_msgs_.data() + got, static_cast<unsigned>(n_ - got), 0, nullptr);
      if (k <= 0) return false;
      for (size_t i = got; i < got + static_cast<size_t>(k); ++i) {
        const size_t n = open_and_walk(in_[i].data(), in_msgs_[i].msg_len);
        if (n == 0) return false;
        events += n;
      }
      got += static_cast<size_t>(k);
    }
    size_t expected = 0;
    for (size_t e : events_per_packet_) expected += e;
    return events == expected;
  }
  size_t packets() const { return n_; }

 private:
  // Writes packet `i` (header, prefixed events, tag); its length, 0 on failure.
  size_t pack_and_seal(size_t i) {
    uint8_t* p = out_[i].data();
    std::memset(p, 0, wire::HEADER_LEN);
    ++counter_;
    std::memcpy(p + 8, &counter_, sizeof counter_);  // where a header carries its counter
    size_t at = wire::HEADER_LEN;
    for (size_t e = 0; e < events_per_packet_[i]; ++e) {
      const uint32_t len = static_cast<uint32_t>(event_.size());
      std::memcpy(p + at, &len, sizeof len);
      at += wire::LENGTH_PREFIX_LEN;
      std::memcpy(p + at, event_.data(), event_.size());
      at += event_.size();
    }
    uint8_t nonce[12] = {};
    std::memcpy(nonce + 4, &counter_, sizeof counter_);
    int len = 0;
    uint8_t tail[1];
    const int payload = static_cast<int>(at - wire::HEADER_LEN);
    if (EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(seal_, nullptr, &len, p, static_cast<int>(wire::HEADER_LEN)) != 1 ||
        EVP_EncryptUpdate(seal_, p + wire::HEADER_LEN, &len, p + wire::HEADER_LEN, payload) != 1 ||
        EVP_EncryptFinal_ex(seal_, tail, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(wire::TAG_LEN), p + at) != 1)
      return 0;
    return at + wire::TAG_LEN;
  }

  // Opens a received packet in place and counts its events; 0 on failure.
  size_t open_and_walk(uint8_t* p, size_t size) {
    if (size < wire::HEADER_LEN + wire::TAG_LEN) return 0;
    uint64_t counter = 0;
    std::memcpy(&counter, p + 8, sizeof counter);
    uint8_t nonce[12] = {};
    std::memcpy(nonce + 4, &counter, sizeof counter);
    const size_t payload = size - wire::HEADER_LEN - wire::TAG_LEN;
    int len = 0;
    uint8_t tail[1];
    if (EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(open_, nullptr, &len, p, static_cast<int>(wire::HEADER_LEN)) != 1 ||
        EVP_DecryptUpdate(open_, p + wire::HEADER_LEN, &len, p + wire::HEADER_LEN, static_cast<int>(payload)) != 1 ||
        EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(wire::TAG_LEN),
                            p + wire::HEADER_LEN + payload) != 1 ||
        EVP_DecryptFinal_ex(open_, tail, &len) != 1)
      return 0;
    size_t events = 0;
    for (size_t at = 0; at + wire::LENGTH_PREFIX_LEN <= payload;) {
      uint32_t n = 0;
      std::memcpy(&n, p + wire::HEADER_LEN + at, sizeof n);
      at += wire::LENGTH_PREFIX_LEN + n;
      if (at > payload) return 0;
      ++events;
    }
    return events;
  }

  int a_, b_;
  sockaddr_in to_;
  std::vector<uint8_t> event_;
  std::vector<size_t> events_per_packet_;
  size_t n_ = 0;
  uint64_t counter_ = 0;
  std::vector<std::vector<uint8_t>> out_, in_;
  std::vector<iovec> out_iov_, in_iov_;
  std::vector<mmsghdr> out_msgs_, in_msgs_;
  std::vector<sockaddr_in> from_;
  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
  EVP_CIPHER* cipher_ = nullptr;
  bool ok_ = false;
};

}  // namespace zor::bench
