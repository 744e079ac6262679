#include "redis/command.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zor::redis {
namespace command_test {

using namespace std::string_literals;

TEST(CommandBufferTest, ArgumentsBecomeLengthPrefixedBulkStrings) {
  struct Case {
    std::string arg;
    std::string wire;
  };
  const Case cases[] = {
      {"", "$0\r\n\r\n"},
      {"GET", "$3\r\nGET\r\n"},
      // Bytes are never escaped: CR, LF and NUL travel as they are.
      {"a\r\nb\0c"s, "$6\r\na\r\nb\0c\r\n"s},
      {std::string(12, 'x'), "$12\r\nxxxxxxxxxxxx\r\n"},
  };
  for (const auto& c : cases) {
    CommandBuffer b;
    b.begin(1);
    b.arg(c.arg);
    EXPECT_EQ(b.bytes(), "*1\r\n" + c.wire) << c.arg;
  }
}

TEST(CommandBufferTest, NumbersPiecesAndSeveralCommandsShareOneBuffer) {
  CommandBuffer b;
  b.begin(3);
  b.arg("INCRBY");
  b.arg(uint64_t{0});
  b.arg(UINT64_MAX);
  b.begin(2);
  b.arg("ECHO");
  b.begin_arg(7);
  b.append("ab");
  b.append(':');
  b.append_decimal(1234);
  b.end_arg();
  EXPECT_EQ(b.commands(), 2u);
  EXPECT_EQ(std::move(b).take(),
            "*3\r\n$6\r\nINCRBY\r\n$1\r\n0\r\n$20\r\n18446744073709551615\r\n"
            "*2\r\n$4\r\nECHO\r\n$7\r\nab:1234\r\n");
}

TEST(CommandBufferTest, TransactionWrapsQueuedCommandsInMultiAndExec) {
  Transaction tx;
  EXPECT_EQ(tx.queued(), 0u);
  tx.commands().begin(1);
  tx.commands().arg("PING");
  EXPECT_EQ(tx.queued(), 1u);
  EXPECT_EQ(std::move(tx).finish(), "*1\r\n$5\r\nMULTI\r\n*1\r\n$4\r\nPING\r\n*1\r\n$4\r\nEXEC\r\n");
}

// A block written into recycled storage holds exactly its own bytes, whatever
// the storage held before and however large it was.
TEST(CommandBufferTest, TransactionInRecycledStorageHoldsOnlyItsOwnBytes) {
  const std::string expected = "*1\r\n$5\r\nMULTI\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n*1\r\n$4\r\nEXEC\r\n";
  std::string large(100000, 'x');
  large.resize(10);
  for (std::string storage : {std::string(), std::string("*9\r\n$3\r\nDEL"), large, std::string(200000, '\r')}) {
    for (size_t reserve : {size_t{0}, size_t{16}, size_t{300000}}) {
      Transaction tx(storage, reserve);
      tx.commands().begin(2);
      tx.commands().arg("GET");
      tx.commands().arg("k");
      EXPECT_EQ(tx.queued(), 1u);
      EXPECT_EQ(std::move(tx).finish(), expected) << storage.size() << " " << reserve;
    }
  }
}

TEST(CommandBufferTest, DecimalDigits) {
  const std::pair<uint64_t, size_t> cases[] = {{0, 1}, {9, 1}, {10, 2}, {99, 2}, {100, 3}, {UINT64_MAX, 20}};
  for (auto [v, n] : cases) EXPECT_EQ(decimal_digits(v), n) << v;
}

}  // namespace command_test
}  // namespace zor::redis
