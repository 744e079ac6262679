// The one asynchronous type of the core: every asynchronous operation is a
// rt::Task<T>, a coroutine on the runtime (Boost.Asio awaitable). This header
// is deliberately light; the toolkit lives in the other rt/ headers.
//
// Toolchain pitfall (g++ 12.2): a temporary that is aggregate-initialised -
// a lambda closure, a struct built with braces, or a std::function made from
// a lambda in place - and that appears in a full-expression containing
// co_await is destroyed TWICE. With owning members (shared_ptr, string,
// vector) this corrupts memory:
//     co_await run(Job{ptr});            // wrong: Job{} destroyed twice
//     co_await retry([ptr] { ... });     // wrong: the closure too
//     auto job = Job{ptr};               // right: name it first...
//     co_await run(std::move(job));
//     auto t = retry([ptr] { ... });     // ...or create the task in its
//     co_await std::move(t);             // own statement
// Temporaries of classes with a user-provided constructor (shared_ptr,
// std::string, Task itself) are not affected, nor are closures that capture
// only references or trivially destructible values.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace zor::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace zor::rt
