// The one asynchronous type of the core: every asynchronous operation is a
// rt::Task<T>, a coroutine on the runtime (Boost.Asio awaitable). This header
// is deliberately light; the toolkit lives in the other rt/ headers.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace zor::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace zor::rt
