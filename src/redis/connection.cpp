#include "redis/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "redis/command.h"
#include "redis/resp_reader.h"
#include "rt/join.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zor::redis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using Replies = Result<std::vector<Value>, RedisError>;

// Appends the RESP form of one command.
Result<void, RedisError> append_command(CommandBuffer& out, const std::vector<std::string>& args) {
  if (args.empty()) return Err(RedisError::client("empty command"));
  out.begin(args.size());
  for (const auto& a : args) out.arg(a);
  return {};
}

void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// One request on the wire: `expected` replies in a row (a transaction has
// one per command plus MULTI and EXEC), handed over together. With
// `ends_only` only the first and the last are kept: the replies to queued
// commands ("QUEUED") say nothing that EXEC does not say again.
struct Pending {
  size_t expected = 1;
  size_t received = 0;
  bool ends_only = false;
  bool tally_last = false;  // the last reply is tallied (RespReader::set_tally)
  std::vector<Value> replies;
  rt::oneshot::Sender<Replies> done;
};

// Storage of blocks already written, kept for the next ones. Shared by the
// connection's links (written on their strands) and the callers building
// transactions (any thread).
class SpareBuffers {
 public:
  static constexpr size_t kMaxSpares = 8;
  static constexpr size_t kMinBytes = 64 * 1024;        // smaller ones are cheap to allocate
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;  // larger ones are released

  void give(std::string&& s) {
    if (s.capacity() < kMinBytes || s.capacity() > kMaxBytes) return;
    s.clear();
    std::lock_guard lock(mu_);
    if (spares_.size() < kMaxSpares) spares_.push_back(std::move(s));
  }
  // A spare buffer, or an empty string when there is none.
  std::string take() {
    std::lock_guard lock(mu_);
    if (spares_.empty()) return {};
    std::string s = std::move(spares_.back());
    spares_.pop_back();
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> spares_;
};

// One established socket. Everything that touches the socket, the reader,
// the queue of waiting requests or the write buffers runs on `strand_`;
// submit() and close() may be called from any thread and post onto it.
//
// Invariant: requests enter `waiting_` in exactly the order their bytes enter
// `queued_`, so the n-th reply read belongs to the n-th request written.
// Submitted buffers are written as they are (one gathered write of all that
// queued up meanwhile), never copied into a common buffer.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(tcp::socket socket, std::shared_ptr<SpareBuffers> spares)
      : strand_(socket.get_executor()), socket_(std::move(socket)), spares_(std::move(spares)) {}

  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->read_more(); });
  }

  // `sensitive` bytes (AUTH) are wiped from the buffers once written.
  void submit(std::string bytes, std::unique_ptr<Pending> p, bool sensitive = false) {
    asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes), p = std::move(p), sensitive]() mutable {
      if (self->failure_) {
        if (sensitive) wipe(bytes);
        (void)p->done.send(Err(*self->failure_));
        return;
      }
      if (!bytes.empty()) self->queued_.push_back(std::move(bytes));
      self->wipe_after_write_ = self->wipe_after_write_ || sensitive;
      self->waiting_.push_back(std::move(p));
      if (!self->writing_) self->write_more();
    });
  }

  void close(RedisError why) {
    asio::post(strand_, [self = shared_from_this(), why = std::move(why)]() mutable { self->fail(std::move(why)); });
  }

  bool dead() const { return dead_.load(std::memory_order_acquire); }

 private:
  void write_more() {
    if (queued_.empty() || failure_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    std::swap(inflight_, queued_);
    gather_.clear();
    for (const auto& b : inflight_) gather_.emplace_back(b.data(), b.size());
    asio::async_write(socket_, gather_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (self->wipe_after_write_) {
        for (auto& b : self->inflight_) wipe(b);
        self->wipe_after_write_ = false;
      } else {
        for (auto& b : self->inflight_) self->spares_->give(std::move(b));
      }
      self->inflight_.clear();
      if (ec) return self->fail(RedisError::io(ec));
      self->write_more();
    });
  }

  void read_more() {
    if (failure_) return;
    auto room = reader_.prepare(64 * 1024);
    socket_.async_read_some(asio::buffer(room.data(), room.size()),
                            [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                              if (ec) return self->fail(RedisError::io(ec));
                              self->reader_.commit(n);
                              self->deliver();
                            });
  }

  void deliver() {
    for (;;) {
      // A transaction's middle replies are only counted: a "+QUEUED" there is
      // consumed without building a value (anything else is read in full).
      if (!waiting_.empty()) {
        Pending& p = *waiting_.front();
        if (p.ends_only && p.received >= 1 && p.received + 1 < p.expected && reader_.skip_simple("QUEUED")) {
          ++p.received;
          continue;
        }
        reader_.set_tally(p.tally_last && p.received + 1 == p.expected);
      }
      auto next = reader_.next();
      if (!next) return fail(next.error());
      if (!*next) break;
      Value v = std::move(**next);
      // Out-of-band RESP3 pushes answer no request.
      if (v.type == Value::Type::Push) continue;
      if (waiting_.empty()) return fail(RedisError::protocol("Protocol error, reply received with no request waiting"));
      Pending& p = *waiting_.front();
      ++p.received;
      if (!p.ends_only || p.received == 1 || p.received == p.expected) p.replies.push_back(std::move(v));
      if (p.received < p.expected) continue;
      // A waiter that gave up has dropped its receiver; the reply is discarded.
      (void)p.done.send(std::move(p.replies));
      waiting_.pop_front();
    }
    read_more();
  }

  void fail(RedisError why) {
    if (failure_) return;
    failure_ = why;
    dead_.store(true, std::memory_order_release);
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    for (auto& b : queued_) wipe(b);
    queued_.clear();
    for (auto& p : waiting_) (void)p->done.send(Err(why));
    waiting_.clear();
  }

  asio::any_io_executor strand_;
  tcp::socket socket_;
  std::shared_ptr<SpareBuffers> spares_;
  RespReader reader_;
  std::deque<std::unique_ptr<Pending>> waiting_;
  std::vector<std::string> queued_;    // submitted, not yet handed to the socket
  std::vector<std::string> inflight_;  // being written
  std::vector<asio::const_buffer> gather_;  // inflight_ as one buffer sequence
  bool writing_ = false;
  bool wipe_after_write_ = false;
  std::optional<RedisError> failure_;
  std::atomic<bool> dead_{false};
};

// Sends `bytes` (holding `expected` commands) on `link` and waits for all
// their replies; with `ends_only` (a transaction) only the first and the
// last reply are handed back.
rt::Task<Replies> roundtrip(std::shared_ptr<Link> link, std::string bytes, size_t expected, bool sensitive = false,
                           bool ends_only = false, bool tally_last = false) {
  auto [tx, rx] = rt::oneshot::channel<Replies>();
  auto p = std::make_unique<Pending>();
  p->expected = expected;
  p->ends_only = ends_only && expected > 2;
  p->tally_last = tally_last;
  p->replies.reserve(p->ends_only ? 2 : expected);
  p->done = std::move(tx);
  link->submit(std::move(bytes), std::move(p), sensitive);
  auto r = co_await rx.recv();
  if (!r) co_return Err(RedisError::io("connection closed"));
  co_return std::move(*r);
}

// Closes a half-established link unless it was handed over.
struct LinkGuard {
  std::shared_ptr<Link> link;
  ~LinkGuard() {
    if (link) link->close(RedisError::io("connection attempt abandoned"));
  }
};

rt::Task<Result<std::shared_ptr<Link>, RedisError>> establish(asio::any_io_executor ex, ConnectionInfo info,
                                                               std::shared_ptr<SpareBuffers> spares) {
  tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(info.host, std::to_string(info.port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Err(RedisError::io(rec));

  tcp::socket socket(asio::make_strand(ex));
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Err(RedisError::io(cec));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);

  LinkGuard guard{std::make_shared<Link>(std::move(socket), std::move(spares))};
  guard.link->start();

  CommandBuffer hello;
  size_t expected = 0;
  if (info.password) {
    hello.begin(info.username.empty() ? 2 : 3);
    hello.arg("AUTH");
    if (!info.username.empty()) hello.arg(info.username);
    hello.arg(info.password->expose());
    ++expected;
  }
  if (info.protocol == Protocol::Resp3) {
    hello.begin(2);
    hello.arg("HELLO");
    hello.arg("3");
    ++expected;
  }
  if (info.db != 0) {
    hello.begin(2);
    hello.arg("SELECT");
    hello.arg(std::to_string(info.db));
    ++expected;
  }
  if (expected > 0) {
    auto replies = co_await roundtrip(guard.link, std::move(hello).take(), expected, info.password.has_value());
    if (!replies) co_return Err(replies.error());
    for (const auto& v : *replies) {
      if (v.is_error()) co_return Err(RedisError::server(v.text));
    }
  }
  co_return std::exchange(guard.link, nullptr);
}

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  using LinkResult = Result<std::shared_ptr<Link>, RedisError>;

  Impl(asio::any_io_executor e, ConnectionInfo i, ConnectionOptions o)
      : keepalive(rt::runtime_keepalive()), ex(std::move(e)), info(std::move(i)), options(o) {}

  ~Impl() {
    if (link) link->close(RedisError::client("connection released"));
  }

  // The live link, or a new one. Callers that find the connection down while
  // an attempt is under way wait for that attempt instead of starting one.
  rt::Task<LinkResult> get_link() {
    std::optional<rt::oneshot::Receiver<LinkResult>> rx;
    bool start = false;
    {
      std::lock_guard lock(mu);
      if (link && !link->dead()) co_return link;
      auto [tx, r] = rt::oneshot::channel<LinkResult>();
      rx.emplace(std::move(r));
      start = !attempting;
      attempting = true;
      waiters.push_back(std::move(tx));
    }
    // The attempt runs as a task of its own: a waiter that gives up does not
    // cancel it for the others.
    if (start) rt::spawn(ex, attempt(shared_from_this()));
    auto r = co_await rx->recv();
    if (!r) co_return Err(RedisError::io("connection attempt abandoned"));
    co_return std::move(*r);
  }

  static rt::Task<void> attempt(std::shared_ptr<Impl> self) {
    LinkResult result = Err(RedisError::io("connection attempt abandoned"));
    try {
      auto r = co_await rt::timeout(self->options.connect_timeout, establish(self->ex, self->info, self->spares));
      if (!r) {
        result = Err(RedisError::io(boost::system::error_code(ETIMEDOUT, boost::system::system_category())));
      } else {
        result = std::move(*r);
      }
    } catch (const std::exception& e) {
      result = Err(RedisError::io(std::string("connection attempt failed: ") + e.what()));
    }
    std::vector<rt::oneshot::Sender<LinkResult>> to_wake;
    {
      std::lock_guard lock(self->mu);
      if (result) {
        self->link = *result;
        self->connects.fetch_add(1, std::memory_order_relaxed);
      }
      self->attempting = false;
      to_wake.swap(self->waiters);
    }
    for (auto& w : to_wake) (void)w.send(result);
  }

  // Runs the sockets and reconnection attempts. The runtime behind it is kept
  // alive for as long as the connection, so that closing a socket from the
  // destructor never posts into a destroyed io_context.
  std::shared_ptr<void> keepalive;
  asio::any_io_executor ex;
  ConnectionInfo info;
  ConnectionOptions options;
  std::shared_ptr<SpareBuffers> spares = std::make_shared<SpareBuffers>();
  std::atomic<uint64_t> connects{0};

  std::mutex mu;  // guards the fields below; never held across co_await
  std::shared_ptr<Link> link;
  bool attempting = false;
  std::vector<rt::oneshot::Sender<LinkResult>> waiters;
};

rt::Task<Result<Connection, RedisError>> Connection::open(ConnectionInfo info, ConnectionOptions options) {
  // The runtime's own executor rather than the calling task's strand: the
  // connection's work must not be serialised with the task that opened it.
  auto handle = rt::Handle::current();
  asio::any_io_executor ex = handle ? handle->executor() : co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex, std::move(info), options);
  auto link = co_await impl->get_link();
  if (!link) co_return Err(link.error());
  co_return Connection(std::move(impl));
}

rt::Task<Result<Value, RedisError>> Connection::command(std::vector<std::string> args) const {
  CommandBuffer bytes;
  if (auto r = append_command(bytes, args); !r) co_return Err(r.error());
  auto link = co_await impl_->get_link();
  if (!link) co_return Err(link.error());
  auto replies = co_await roundtrip(*link, std::move(bytes).take(), 1);
  if (!replies) co_return Err(replies.error());
  Value v = std::move(replies->front());
  if (v.is_error()) co_return Err(RedisError::server(std::move(v.text)));
  co_return v;
}

rt::Task<Result<std::vector<Value>, RedisError>> Connection::transaction(
    std::vector<std::vector<std::string>> commands) const {
  Transaction tx;
  for (const auto& c : commands) {
    if (auto r = append_command(tx.commands(), c); !r) co_return Err(r.error());
  }
  co_return co_await exec(std::move(tx));
}

rt::Task<Result<std::vector<Value>, RedisError>> Connection::exec(Transaction tx) const {
  const size_t queued = tx.queued();
  std::string bytes = std::move(tx).finish();
  auto link = co_await impl_->get_link();
  if (!link) co_return Err(link.error());
  auto replies = co_await roundtrip(*link, std::move(bytes), queued + 2, false, true);
  if (!replies) co_return Err(replies.error());

  std::vector<Value>& all = *replies;
  if (all.front().is_error()) co_return Err(RedisError::server(std::move(all.front().text)));
  Value& exec = all.back();
  // EXEC fails as a whole (EXECABORT) when a command was refused while queueing.
  if (exec.is_error()) co_return Err(RedisError::server(std::move(exec.text)));
  if (exec.type != Value::Type::Array || exec.elements.size() != queued) {
    co_return Err(RedisError::protocol("Invalid response when parsing multi response"));
  }
  for (auto& e : exec.elements) {
    if (e.is_error()) co_return Err(RedisError::server(std::move(e.text)));
  }
  co_return std::move(exec.elements);
}

rt::Task<Result<size_t, RedisError>> Connection::exec_checked(Transaction tx) const {
  const size_t queued = tx.queued();
  std::string bytes = std::move(tx).finish();
  auto link = co_await impl_->get_link();
  if (!link) co_return Err(link.error());
  auto replies = co_await roundtrip(*link, std::move(bytes), queued + 2, false, true, true);
  if (!replies) co_return Err(replies.error());

  std::vector<Value>& all = *replies;
  if (all.front().is_error()) co_return Err(RedisError::server(std::move(all.front().text)));
  Value& exec = all.back();
  if (exec.is_error()) co_return Err(RedisError::server(std::move(exec.text)));
  // Tallied: `integer` counts the elements, `elements` holds the errors.
  if (exec.type != Value::Type::Array || exec.integer != static_cast<int64_t>(queued)) {
    co_return Err(RedisError::protocol("Invalid response when parsing multi response"));
  }
  if (!exec.elements.empty()) co_return Err(RedisError::server(std::move(exec.elements.front().text)));
  co_return queued;
}

Transaction Connection::new_transaction(size_t reserve_bytes) const {
  return Transaction(impl_->spares->take(), reserve_bytes);
}

uint64_t Connection::connects() const { return impl_->connects.load(std::memory_order_relaxed); }

}  // namespace zor::redis
