// Staging of a directory tree: the tree is built in a hidden directory
// beside its destination (".<name>.fetch_<16 hex>") and moved into place in
// one rename, the previous destination kept under ".<name>.replaced_<16
// hex>" until the move has succeeded and restored when it fails.
//
// The file-system work runs as blocking jobs. DirStaging ties them
// together for one tree: paths are checked and claimed once each (a
// duplicate is a bad manifest), file writes run as tasks of its own scope,
// abandoning stops and awaits those tasks before the tree is removed, and
// swap-ins into one destination run one at a time in this process.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "platform/files.h"
#include "rt/task.h"
#include "vaultmere/dir/manifest.h"

namespace zor::vaultmere {

inline constexpr int kStagingNameAttempts = 8;

// c XOR rotl(t, 17) XOR rotl(pid, 43): c a process-wide counter, t wall
// nanoseconds (0 before 1970).
uint64_t unique_suffix();
std::string staging_name(std::string_view name, uint64_t suffix);  // ".{name}.fetch_{16 hex}"
std::string backup_name(std::string_view name, uint64_t suffix);   // ".{name}.replaced_{16 hex}"

// Blocking jobs.
Result<std::filesystem::path, DirTransferError> make_fetch_temp_dir(const std::filesystem::path& parent,
                                                                    std::string_view name);
Result<uint64_t, DirTransferError> create_dir_skeleton(const std::filesystem::path& root,
                                                       const std::set<std::filesystem::path>& dirs);
Result<void, DirTransferError> write_whole_file(const std::filesystem::path& path, std::span<const uint8_t> data);
// The streamed write of one file: created (or truncated), appended to chunk
// by chunk, closed; nothing is flushed. A failed append closes the file.
Result<platform::File, DirTransferError> open_file_for_write(const std::filesystem::path& path);
Result<platform::File, DirTransferError> append_to_file(platform::File file, std::span<const uint8_t> data);
void close_file(platform::File file);
uint64_t create_symlinks(const std::vector<std::pair<std::string, std::filesystem::path>>& links);
Result<void, DirTransferError> remove_tree(const std::filesystem::path& path);
Result<void, DirTransferError> swap_into_place(const std::filesystem::path& temp, const std::filesystem::path& dest);

// `rel` below `root`, refusing anything but a relative path of plain names
// (UnsafePath): empty, rooted, a leading ".", a ".." anywhere.
Result<std::filesystem::path, DirTransferError> join_manifest_path(const std::filesystem::path& root,
                                                                   std::string_view rel);

class DirStaging : public std::enable_shared_from_this<DirStaging> {
 public:
  // Makes the staging directory beside `dest`.
  static rt::Task<Result<std::shared_ptr<DirStaging>, DirTransferError>> create(std::filesystem::path dest);
  ~DirStaging();

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& destination() const { return dest_; }

  // The staged location of a manifest path, claimed once.
  Result<std::filesystem::path, DirTransferError> claim(std::string_view rel);
  rt::Task<Result<uint64_t, DirTransferError>> make_dirs(std::set<std::filesystem::path> dirs);
  // Starts writing one file; its outcome is collected by finish_files().
  void write_file(std::filesystem::path path, Bytes content);
  rt::Task<Result<void, DirTransferError>> finish_files();
  rt::Task<uint64_t> make_links(std::vector<std::pair<std::string, std::filesystem::path>> links);
  // Every file task ends before the staging tree is removed.
  rt::Task<void> abandon();
  // Moves the staged tree into place; one swap-in per destination at a time.
  rt::Task<Result<void, DirTransferError>> swap_in();

  struct State;

 private:
  DirStaging(std::filesystem::path dest, std::filesystem::path root);
  std::filesystem::path dest_, root_;
  std::set<std::string> claimed_;
  std::shared_ptr<State> st_;  // shared with the file tasks
};

}  // namespace zor::vaultmere
