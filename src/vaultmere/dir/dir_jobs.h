// Helpers the directory store and the staging area share: the error of a
// failed file operation and running a blocking file job off the runtime's
// workers.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "rt/join.h"
#include "rt/runtime.h"
#include "vaultmere/dir/manifest.h"

namespace zor::vaultmere::dir_jobs {

// "<message>: <path>" for a file operation on `p` that failed with `ec`.
inline DirTransferError io_of(const std::error_code& ec, const std::filesystem::path& p) {
  return DirTransferError::io(ec.message() + ": " + p.string());
}

// Runs `job` on the current runtime's blocking pool and hands back its result.
template <class T>
rt::Task<Result<T, DirTransferError>> blocking(std::function<Result<T, DirTransferError>()> job) {
  auto handle = rt::Handle::current();
  if (!handle) co_return Err(DirTransferError::io("no runtime for a blocking job"));
  // A move-only result: join() hands it over instead of copying buffers.
  auto h = handle->spawn_blocking([job = std::move(job)] { return std::make_unique<Result<T, DirTransferError>>(job()); });
  auto joined = co_await h.join();
  if (!joined) co_return Err(DirTransferError::io("blocking job failed: " + joined.error().text));
  co_return std::move(**joined);
}

}  // namespace zor::vaultmere::dir_jobs
