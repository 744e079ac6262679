// A real redis-server for tests: a private process on a free loopback port,
// working in its own temporary directory, with persistence off
// (--save '' --appendonly no). The constructor returns once the server answers
// PING; the destructor kills it and removes the directory.
//
// A missing redis-server binary is a hard failure, never a skip: the
// constructor throws, and GoogleTest reports the exception as a failed test.
// The binary is looked up as $ZOR_REDIS_SERVER, then on PATH.
//
// The child gets SIGKILL when the thread that started it exits, so a crashed
// test run does not leave servers behind.
//
// Other test suites (C, Python) follow the same recipe: pick a port by binding
// 127.0.0.1:0, start `redis-server --port P --bind 127.0.0.1 --dir D --save ''
// --appendonly no`, poll with PING until a deadline, kill on teardown.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zor::testing {

class RedisServer {
 public:
  struct Options {
    std::string requirepass;               // empty: no password
    std::vector<std::string> extra_args;   // more "--name value" arguments
    std::chrono::seconds start_deadline{20};
  };

  RedisServer() : RedisServer(Options{}) {}
  explicit RedisServer(Options opts) : opts_(std::move(opts)) {
    binary_ = find_binary();
    char tmpl[] = "/tmp/zor-redis-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = tmpl;
    // A port picked by binding port 0 can be taken by someone else before the
    // server binds it; try a few.
    std::string last_error;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      try {
        launch();
        return;
      } catch (const std::runtime_error& e) {
        last_error = e.what();
      }
    }
    cleanup_dir();
    throw std::runtime_error("could not start redis-server: " + last_error);
  }

  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  ~RedisServer() {
    stop();
    cleanup_dir();
  }

  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // "redis://127.0.0.1:P/db", with ":password@" when the server has one.
  std::string url(int db = 0) const {
    std::string auth = opts_.requirepass.empty() ? "" : ":" + opts_.requirepass + "@";
    return "redis://" + auth + "127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db);
  }
  bool running() const { return pid_ > 0; }

  // Kills the server (SIGKILL) and reaps it. Idempotent.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Starts the server again on the same port (after stop()); throws if it
  // does not come up. Its data is gone: nothing is persisted.
  void restart() {
    stop();
    launch();
  }

  // Sends one command (authenticating first when the server has a password)
  // and returns the first line of its reply without CRLF, e.g. "+OK", ":3",
  // "$5". Independent of the client under test, for setting up and checking
  // server state.
  std::string command_line(const std::vector<std::string>& args) const {
    int fd = connect_fd();
    if (fd < 0) throw std::runtime_error("cannot connect to redis-server on port " + std::to_string(port_));
    std::string req;
    int replies = 1;
    if (!opts_.requirepass.empty()) {
      req += encode({"AUTH", opts_.requirepass});
      ++replies;
    }
    req += encode(args);
    write_all(fd, req);
    std::string line;
    for (int i = 0; i < replies; ++i) line = read_line(fd, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ::close(fd);
    return line;
  }

 private:
  static std::string find_binary() {
    if (const char* env = std::getenv("ZOR_REDIS_SERVER"); env && *env) {
      if (::access(env, X_OK) == 0) return env;
      throw std::runtime_error(std::string("ZOR_REDIS_SERVER=") + env + " is not executable");
    }
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/local/bin:/usr/bin:/bin";
    path += ":/usr/sbin:/usr/local/sbin";
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':')) {
      std::string cand = (d.empty() ? "." : d) + "/redis-server";
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
    throw std::runtime_error(
        "redis-server not found (set ZOR_REDIS_SERVER or install the redis-server package): "
        "the Redis tests need a real server and are never skipped");
  }

  static uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error(std::string("cannot pick a free port: ") + std::strerror(errno));
    }
    ::close(fd);
    return ntohs(a.sin_port);
  }

  void launch() {
    std::vector<std::string> args = {binary_,      "--port",    std::to_string(port_), "--bind",       "127.0.0.1",
                                     "--dir",      dir_,        "--save",              "",             "--appendonly",
                                     "no",         "--daemonize", "no",                "--logfile",    dir_ + "/redis.log"};
    if (!opts_.requirepass.empty()) {
      args.push_back("--requirepass");
      args.push_back(opts_.requirepass);
    }
    for (const auto& a : opts_.extra_args) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    wait_ready();
  }

  void wait_ready() {
    auto deadline = std::chrono::steady_clock::now() + opts_.start_deadline;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("redis-server on port " + std::to_string(port_) + " exited at start: " + log_tail());
      }
      int fd = connect_fd();
      if (fd >= 0) {
        std::string line;
        try {
          write_all(fd, "PING\r\n");
          line = read_line(fd, std::chrono::steady_clock::now() + std::chrono::seconds(2));
        } catch (const std::runtime_error&) {
        }
        ::close(fd);
        // A server with a password answers NOAUTH: it is up all the same.
        if (line == "+PONG" || line.rfind("-NOAUTH", 0) == 0) return;
      }
      // Polling for readiness of an outside process; the deadline bounds it.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    throw std::runtime_error("redis-server on port " + std::to_string(port_) + " did not answer PING in time: " +
                             log_tail());
  }

  int connect_fd() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static std::string encode(const std::vector<std::string>& args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
  }

  static void write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
      off += static_cast<size_t>(n);
    }
  }

  static std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char c = 0;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("timed out reading a reply");
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = ::recv(fd, &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("connection closed while reading a reply");
      if (c == '\n' && !line.empty() && line.back() == '\r') {
        line.pop_back();
        return line;
      }
      line += c;
    }
  }

  std::string log_tail() const {
    std::ifstream f(dir_ + "/redis.log");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }

  void cleanup_dir() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  Options opts_;
  std::string binary_;
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zor::testing
