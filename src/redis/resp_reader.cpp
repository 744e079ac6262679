#include "redis/resp_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace zor::redis {

namespace {

std::optional<int64_t> parse_int(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_big_number(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string printable_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string(1, c);
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\x") + kHex[u >> 4] + kHex[u & 15];
}

}  // namespace

std::span<char> RespReader::prepare(size_t n) {
  if (buf_.size() - filled_ < n) buf_.resize(filled_ + n);
  return {buf_.data() + filled_, n};
}

void RespReader::commit(size_t n) {
  filled_ = std::min(filled_ + n, buf_.size());
}

void RespReader::feed(std::string_view bytes) {
  // An empty view may carry a null pointer, and a fresh reader has no buffer:
  // memcpy must see neither.
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

Result<std::optional<Value>, RedisError> RespReader::next() {
  if (failed_) return Err(*failed_);
  for (;;) {
    std::optional<Value> complete;
    auto progressed = step(complete);
    if (!progressed) return Err(progressed.error());
    if (complete || !*progressed) {
      compact();
      return complete;
    }
  }
}

bool RespReader::skip_simple(std::string_view text) {
  if (failed_ || bulk_ || !stack_.empty()) return false;
  const size_t len = text.size() + 3;
  if (filled_ - pos_ < len) return false;
  const char* p = buf_.data() + pos_;
  if (p[0] != '+' || std::memcmp(p + 1, text.data(), text.size()) != 0 || p[len - 2] != '\r' || p[len - 1] != '\n') {
    return false;
  }
  pos_ += len;
  scan_ = pos_;
  compact();
  return true;
}

void RespReader::compact() {
  if (pos_ == filled_) {
    pos_ = filled_ = scan_ = 0;
    // Do not keep the room a rare large reply needed for the connection's life.
    if (buf_.size() > kKeepBuffer) std::vector<char>().swap(buf_);
    return;
  }
  // Move the unconsumed tail to the front only when that is cheap relative to
  // what was consumed, so a large partial bulk is not copied piece by piece.
  if (pos_ >= 64 * 1024 && pos_ >= filled_ - pos_) {
    std::memmove(buf_.data(), buf_.data() + pos_, filled_ - pos_);
    filled_ -= pos_;
    scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
    pos_ = 0;
  }
}

Result<bool, RedisError> RespReader::fail(std::string msg) {
  failed_ = RedisError::protocol(std::move(msg));
  return Err(*failed_);
}

Result<std::optional<std::string_view>, RedisError> RespReader::take_line() {
  size_t from = std::max(scan_, pos_);
  const char* base = buf_.data();
  const void* cr = from < filled_ ? std::memchr(base + from, '\r', filled_ - from) : nullptr;
  if (cr == nullptr) {
    scan_ = filled_;
    if (filled_ - pos_ > kMaxLineLen) {
      fail("Protocol error, line too long");
      return Err(*failed_);
    }
    return std::optional<std::string_view>();
  }
  size_t at = static_cast<const char*>(cr) - base;
  if (at - pos_ > kMaxLineLen) {
    fail("Protocol error, line too long");
    return Err(*failed_);
  }
  if (at + 1 >= filled_) {
    scan_ = at;
    return std::optional<std::string_view>();
  }
  if (base[at + 1] != '\n') {
    fail("Protocol error, CR not followed by LF");
    return Err(*failed_);
  }
  std::string_view line(base + pos_, at - pos_);
  pos_ = at + 2;
  scan_ = pos_;
  return std::optional<std::string_view>(line);
}

Result<bool, RedisError> RespReader::finish(Value v, std::optional<Value>& complete) {
  for (;;) {
    if (stack_.empty()) {
      complete = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.tally) {
      ++top.value.integer;
      if (v.is_error()) top.value.elements.push_back(std::move(v));
    } else {
      top.value.elements.push_back(std::move(v));
    }
    if (--top.remaining > 0) return true;
    Frame done = std::move(top);
    stack_.pop_back();
    // An attribute describes the element that follows it; that element takes
    // the attribute's place.
    if (done.attribute) return true;
    v = std::move(done.value);
  }
}

Result<bool, RedisError> RespReader::step(std::optional<Value>& complete) {
  using T = Value::Type;
  if (bulk_) {
    size_t len = bulk_->len;
    if (filled_ - pos_ < len + 2) return false;
    const char* body = buf_.data() + pos_;
    if (body[len] != '\r' || body[len + 1] != '\n') return fail("Protocol error, bulk string not terminated by CRLF");
    Value v;
    v.type = bulk_->type;
    if (v.type == T::Verbatim) {
      if (len < 4 || body[3] != ':') return fail("Protocol error, verbatim string without format");
      v.format.assign(body, 3);
      v.text.assign(body + 4, len - 4);
    } else if (v.type != T::BulkString || stack_.empty() || !stack_.back().tally) {
      v.text.assign(body, len);
    }
    pos_ += len + 2;
    scan_ = pos_;
    bulk_.reset();
    return finish(std::move(v), complete);
  }

  auto line = take_line();
  if (!line) return Err(line.error());
  if (!*line) return false;
  std::string_view l = **line;
  if (l.empty()) return fail("Protocol error, empty line");
  char tag = l.front();
  std::string_view rest = l.substr(1);

  switch (tag) {
    case '+': return finish(Value::simple(std::string(rest)), complete);
    case '-': return finish(Value::error(std::string(rest)), complete);
    case ':': {
      auto n = parse_int(rest);
      if (!n) return fail("Protocol error, bad integer value");
      return finish(Value::of_integer(*n), complete);
    }
    case ',': {
      auto d = parse_double(rest);
      if (!d) return fail("Protocol error, bad double value");
      return finish(Value::of_double(*d), complete);
    }
    case '#': {
      if (rest != "t" && rest != "f") return fail("Protocol error, bad bool value");
      return finish(Value::of_bool(rest == "t"), complete);
    }
    case '(': {
      if (!is_big_number(rest)) return fail("Protocol error, bad big number value");
      return finish(Value::of_text(T::BigNumber, std::string(rest)), complete);
    }
    case '_': {
      if (!rest.empty()) return fail("Protocol error, bad null value");
      return finish(Value::nil(), complete);
    }
    case '$':
    case '!':
    case '=': {
      auto n = parse_int(rest);
      if (!n) return fail("Protocol error, bad bulk string length");
      if (*n == -1 && tag == '$') return finish(Value::nil(), complete);
      if (*n < 0 || *n > kMaxBulkLen) return fail("Protocol error, bad bulk string length");
      bulk_ = PendingBulk{tag == '$' ? T::BulkString : tag == '!' ? T::Error : T::Verbatim, static_cast<size_t>(*n)};
      return true;
    }
    case '*':
    case '~':
    case '>':
    case '%':
    case '|': {
      auto n = parse_int(rest);
      if (!n) return fail("Protocol error, bad aggregate length");
      if (*n == -1 && tag == '*') return finish(Value::nil(), complete);
      if (*n < 0 || *n > kMaxAggregateLen) return fail("Protocol error, bad aggregate length");
      bool pairs = tag == '%' || tag == '|';
      uint64_t count = static_cast<uint64_t>(*n) * (pairs ? 2 : 1);
      T type = tag == '*' ? T::Array : tag == '~' ? T::Set : tag == '>' ? T::Push : T::Map;
      if (count == 0) {
        if (tag == '|') return true;
        return finish(Value::array({}, type), complete);
      }
      if (stack_.size() >= kMaxDepth) return fail("Protocol error, replies nested too deeply");
      Frame f;
      f.value.type = type;
      f.remaining = count;
      f.attribute = tag == '|';
      // Top level: only attributes (dropped) may be open around it.
      f.tally = tally_ && tag == '*' && std::all_of(stack_.begin(), stack_.end(), [](const Frame& o) { return o.attribute; });
      // The count comes off the wire: reserve only a bounded amount up front.
      if (!f.tally) f.value.elements.reserve(static_cast<size_t>(std::min<uint64_t>(count, 1024)));
      stack_.push_back(std::move(f));
      return true;
    }
    default:
      return fail("Protocol error, got \"" + printable_byte(tag) + "\" as reply type byte");
  }
}

}  // namespace zor::redis
