#include "redis/command.h"

#include <string.h>

#include <charconv>
#include <utility>

namespace zor::redis {

namespace {

void wipe(std::string& s) noexcept {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

}  // namespace

CommandBuffer::~CommandBuffer() { wipe(out_); }

CommandBuffer::CommandBuffer(CommandBuffer&& other) noexcept
    : out_(std::move(other.out_)),
      commands_(std::exchange(other.commands_, 0)),
      args_left_(std::exchange(other.args_left_, 0)),
      bytes_left_(std::exchange(other.bytes_left_, 0)) {
  other.out_.clear();
}

CommandBuffer& CommandBuffer::operator=(CommandBuffer&& other) noexcept {
  if (this != &other) {
    wipe(out_);
    out_ = std::move(other.out_);
    other.out_.clear();
    commands_ = std::exchange(other.commands_, 0);
    args_left_ = std::exchange(other.args_left_, 0);
    bytes_left_ = std::exchange(other.bytes_left_, 0);
  }
  return *this;
}

void CommandBuffer::put_header(char kind, size_t n) {
  char buf[24];
  buf[0] = kind;
  auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf - 2, n);
  *end++ = '\r';
  *end++ = '\n';
  out_.append(buf, static_cast<size_t>(end - buf));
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

std::string Transaction::finish() && {
  buf_.begin(1);
  buf_.arg("EXEC");
  return std::move(buf_).take();
}

}  // namespace zor::redis
