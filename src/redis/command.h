// Client commands in RESP form, encoded straight into one growing buffer.
//
// A command is an array of bulk strings: "*<argc>\r\n", then for every
// argument "$<length>\r\n<bytes>\r\n". A whole pipeline (for instance a
// MULTI/EXEC block of a thousand XADDs) is written into one buffer, one
// argument after another, with no per-command or per-argument allocation.
//
// Invariant: after begin(argc), exactly argc arguments follow before the
// next begin() or before the bytes are taken; an argument opened with
// begin_arg(len) receives exactly len bytes through append() before
// end_arg(). Breaking it is a programming error (checked by assert).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zor::redis {

class CommandBuffer {
 public:
  CommandBuffer() = default;
  explicit CommandBuffer(size_t reserve_bytes) { grow_to(reserve_bytes); }
  // Writes into `storage` (its contents are dropped, its capacity used), so
  // a buffer already written and sent can carry the next block.
  CommandBuffer(std::string storage, size_t reserve_bytes);
  // Wipes what it still holds: the buffer may carry a password (AUTH).
  ~CommandBuffer();
  CommandBuffer(CommandBuffer&& other) noexcept;
  CommandBuffer& operator=(CommandBuffer&& other) noexcept;
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  // Opens a command of `argc` arguments (the command name counts).
  void begin(size_t argc) {
    assert(args_left_ == 0 && bytes_left_ == 0);
    put_header('*', argc);
    args_left_ = argc;
    ++commands_;
  }
  void arg(std::string_view a) {
    begin_arg(a.size());
    append(a);
    end_arg();
  }
  // The decimal text of v.
  void arg(uint64_t v);

  // An argument of exactly `len` bytes written piecewise, for values whose
  // length is known before their bytes (no temporary string).
  void begin_arg(size_t len) {
    assert(args_left_ > 0 && bytes_left_ == 0);
    put_header('$', len);
    bytes_left_ = len;
  }
  void append(std::string_view part) {
    assert(part.size() <= bytes_left_);
    put(part.data(), part.size());
    bytes_left_ -= part.size();
  }
  void append(char c) { append(std::string_view(&c, 1)); }
  void append_decimal(uint64_t v);
  void end_arg() {
    assert(bytes_left_ == 0 && args_left_ > 0);
    put("\r\n", 2);
    --args_left_;
  }

  // Commands begun so far.
  size_t commands() const noexcept { return commands_; }
  std::string_view bytes() const noexcept { return {out_.data(), size_}; }
  // Hands over the encoded bytes; the buffer is left empty.
  std::string take() &&;

 private:
  void put_header(char kind, size_t n);
  void put(const char* p, size_t n) {
    if (out_.size() - size_ < n) grow_to(size_ + n);
    std::memcpy(out_.data() + size_, p, n);
    size_ += n;
  }
  // Makes the storage at least `want` bytes long (doubling), keeping the
  // first size_ bytes.
  void grow_to(size_t want);

  // out_ is storage: its first size_ bytes are the encoded commands, the
  // rest is room not yet written.
  std::string out_;
  size_t size_ = 0;
  size_t commands_ = 0;
  size_t args_left_ = 0;
  size_t bytes_left_ = 0;
};

// Number of decimal digits of v (1 for 0).
size_t decimal_digits(uint64_t v) noexcept;

// A MULTI/EXEC block under construction: MULTI is written first, the caller
// adds the queued commands, finish() closes with EXEC. Connection::exec()
// sends it in one write.
class Transaction {
 public:
  explicit Transaction(size_t reserve_bytes = 0);
  Transaction(std::string storage, size_t reserve_bytes);

  CommandBuffer& commands() noexcept { return buf_; }
  // Commands queued between MULTI and EXEC.
  size_t queued() const noexcept { return buf_.commands() - 1; }
  // Appends EXEC and hands over the whole block.
  std::string finish() &&;

 private:
  CommandBuffer buf_;
};

}  // namespace zor::redis
