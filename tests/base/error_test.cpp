#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <coroutine>
#include <memory>
#include <optional>

namespace zor {
namespace error_test {

TEST(IoError, FromErrnoKindsAndText) {
  struct Case {
    int err;
    IoError::Kind kind;
  } cases[] = {
      {ENOENT, IoError::Kind::NotFound},       {EEXIST, IoError::Kind::AlreadyExists},
      {EACCES, IoError::Kind::PermissionDenied}, {EPERM, IoError::Kind::PermissionDenied},
      {EINVAL, IoError::Kind::InvalidInput},   {ETIMEDOUT, IoError::Kind::TimedOut},
      {EIO, IoError::Kind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(IoError::from_errno(c.err).kind, c.kind) << c.err;
  EXPECT_EQ(IoError::from_errno(ENOENT).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::invalid_data("bad header").display(), "bad header");
}

struct Outer {
  std::string why;
  Outer(IoError e) : why("outer: " + e.display()) {}  // NOLINT: implicit on purpose
};

Result<int, IoError> parse(int v) {
  if (v < 0) return Err(IoError::invalid_data("negative"));
  return v * 2;
}
Result<void, IoError> check(bool ok) {
  if (!ok) return Err(IoError::other("not ok"));
  return {};
}

Result<std::unique_ptr<int>, IoError> boxed(int v) {
  if (v > 1000) return Err(IoError::other("too big"));
  return std::make_unique<int>(v);
}

Result<int, Outer> twice(int v, bool ok) {
  ZOR_TRY(check(ok));
  int a = ZOR_TRY(parse(v));
  auto owned = ZOR_TRY(boxed(a));  // move-only value
  return *owned + 1;
}

TEST(ZorTry, PropagatesErrorsAndConvertsThem) {
  EXPECT_EQ(twice(5, true).value(), 11);
  EXPECT_EQ(twice(-1, true).error().why, "outer: negative");
  EXPECT_EQ(twice(5, false).error().why, "outer: not ok");
  EXPECT_EQ(twice(600, true).error().why, "outer: too big");
}

// A minimal eager coroutine that stores what it co_returns.
struct CoResult {
  struct promise_type {
    std::shared_ptr<std::optional<Result<int, IoError>>> out = std::make_shared<std::optional<Result<int, IoError>>>();
    CoResult get_return_object() { return CoResult{out}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_value(Result<int, IoError> v) { *out = std::move(v); }
    void unhandled_exception() { std::terminate(); }
  };
  std::shared_ptr<std::optional<Result<int, IoError>>> out;
};

CoResult co_twice(int v) {
  int a = ZOR_CO_TRY(parse(v));
  co_return a + 1;
}

TEST(ZorTry, WorksInsideCoroutines) {
  EXPECT_EQ(co_twice(3).out->value().value(), 7);
  EXPECT_EQ(co_twice(-3).out->value().error().message, "negative");
}

}  // namespace error_test
}  // namespace zor
