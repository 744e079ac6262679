// The per-node manager of Vopex files: the optional persistent directory,
// the table of open files by channel name, and the scope the files'
// background sync tasks run in. Copies of a Vopex share one state.
//
// The table holds heap-only files strongly (their events live nowhere
// else) and persistent files weakly: a persistent file nobody holds is
// released with its three descriptors and its memory, and the next open of
// its channel reloads it from disk. So the number of channels a process
// can keep is bounded by what its callers hold, not by every channel it
// ever opened.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "channel/name.h"
#include "vopex/config.h"
#include "vopex/error.h"
#include "vopex/file.h"

namespace zor::vopex {

struct VopexOptions {
  // Root of the persistent files; absent: only heap-only files open.
  std::optional<std::filesystem::path> persistent_dir;
  // Where background sync tasks run; needed only by persistent files whose
  // flush policy has a task.
  std::optional<boost::asio::any_io_executor> executor;
  // Asked whether the manager may use a channel; absent: every channel.
  std::function<bool(const channel::ChannelName&)> access_guard;
};

class Vopex {
 public:
  Vopex();
  explicit Vopex(VopexOptions options);

  // The one shared file of `name`, created (or reloaded) by the first open;
  // the options of a later open while the file lives are not applied.
  Result<std::shared_ptr<VopexFile>, VopexError> open_file(const channel::ChannelName& name,
                                                           VopexFileConfig config) const;

  // As open_file, but never creates: the file already open, or a persistent
  // file reloaded when its channel directory exists on disk; nullptr when
  // the channel holds nothing. Reads use it, so probing a name leaves no
  // trace.
  Result<std::shared_ptr<VopexFile>, VopexError> open_existing_file(const channel::ChannelName& name,
                                                                    VopexFileConfig config) const;

  const std::optional<std::filesystem::path>& persistent_dir() const;
  // Entries of the file table whose file is alive.
  size_t open_file_count() const;
  // Background sync tasks still running.
  size_t sync_task_count() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace zor::vopex
