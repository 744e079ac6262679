// A child process of a test binary that reports its progress as 8-byte
// counts on a pipe: the parent reads counts until one reaches `target`, kills
// the child there, and reads whatever the child wrote before the kill.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace zor::testing {

struct KilledChild {
  uint64_t acked = 0;  // the last count read
  bool any = false;    // whether any count was read at all
  int status = 0;      // the child's wait status
};

// Closes `read_fd`. Gives up waiting (and kills the child) after two minutes
// without a count, so a stuck child fails the test instead of hanging it.
inline KilledChild kill_child_at(int read_fd, pid_t pid, uint64_t target) {
  KilledChild out;
  auto read_ack = [&](int timeout_ms) {
    pollfd p{read_fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    uint64_t v;
    if (::read(read_fd, &v, sizeof v) != sizeof v) return false;
    out.acked = v;
    out.any = true;
    return true;
  };
  while (!out.any || out.acked < target)
    if (!read_ack(120000)) break;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &out.status, 0);
  while (read_ack(0)) {
  }
  ::close(read_fd);
  return out;
}

}  // namespace zor::testing
