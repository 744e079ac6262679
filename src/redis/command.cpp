#include "redis/command.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace zor::redis {

namespace {

// Clears the first n bytes of s: the part that holds commands.
void wipe(std::string& s, size_t n) noexcept {
  if (n != 0) explicit_bzero(s.data(), n);
}

}  // namespace

CommandBuffer::~CommandBuffer() { wipe(out_, size_); }

CommandBuffer::CommandBuffer(std::string storage, size_t reserve_bytes) : out_(std::move(storage)) {
  // The whole capacity becomes room; resizing within it does not reallocate.
  out_.resize_and_overwrite(out_.capacity(), [](char*, size_t n) { return n; });
  if (out_.size() < std::max<size_t>(reserve_bytes, 64)) grow_to(reserve_bytes);
}

CommandBuffer::CommandBuffer(CommandBuffer&& other) noexcept
    : out_(std::move(other.out_)),
      size_(std::exchange(other.size_, 0)),
      commands_(std::exchange(other.commands_, 0)),
      args_left_(std::exchange(other.args_left_, 0)),
      bytes_left_(std::exchange(other.bytes_left_, 0)) {
  other.out_.clear();
}

CommandBuffer& CommandBuffer::operator=(CommandBuffer&& other) noexcept {
  if (this != &other) {
    wipe(out_, size_);
    out_ = std::move(other.out_);
    other.out_.clear();
    size_ = std::exchange(other.size_, 0);
    commands_ = std::exchange(other.commands_, 0);
    args_left_ = std::exchange(other.args_left_, 0);
    bytes_left_ = std::exchange(other.bytes_left_, 0);
  }
  return *this;
}

void CommandBuffer::grow_to(size_t want) {
  size_t cap = std::max<size_t>(out_.size(), 64);
  while (cap < want) cap *= 2;
  // Moved by hand rather than by the string's own growth, so that the old
  // storage is wiped before it is released. The new room is written before
  // it is read: no need to clear it.
  std::string grown;
  grown.resize_and_overwrite(cap, [](char*, size_t n) { return n; });
  if (size_ != 0) std::memcpy(grown.data(), out_.data(), size_);
  wipe(out_, size_);
  out_.swap(grown);
}

std::string CommandBuffer::take() && {
  assert(args_left_ == 0);
  out_.resize(size_);
  size_ = 0;
  commands_ = 0;
  return std::move(out_);
}

void CommandBuffer::put_header(char kind, size_t n) {
  // '*' or '$', at most 20 digits, CRLF.
  if (out_.size() - size_ < 23) grow_to(size_ + 23);
  char* const start = out_.data() + size_;
  char* p = start;
  *p++ = kind;
  p = std::to_chars(p, p + 20, n).ptr;
  *p++ = '\r';
  *p++ = '\n';
  size_ += static_cast<size_t>(p - start);
}

void CommandBuffer::append_decimal(uint64_t v) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  append(std::string_view(buf, static_cast<size_t>(end - buf)));
}

void CommandBuffer::arg(uint64_t v) {
  begin_arg(decimal_digits(v));
  append_decimal(v);
  end_arg();
}

size_t decimal_digits(uint64_t v) noexcept {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

Transaction::Transaction(size_t reserve_bytes) : buf_(reserve_bytes) {
  buf_.begin(1);
  buf_.arg("MULTI");
}

Transaction::Transaction(std::string storage, size_t reserve_bytes) : buf_(std::move(storage), reserve_bytes) {
  buf_.begin(1);
  buf_.arg("MULTI");
}

std::string Transaction::finish() && {
  buf_.begin(1);
  buf_.arg("EXEC");
  return std::move(buf_).take();
}

}  // namespace zor::redis
