// Directory manifests: one entry per file, directory and symbolic link
// below a stored tree's root, by path relative to it ("/"-joined names),
// sorted by path bytes. Stored as a blob; its reference is the token a
// receiver uses to rebuild the tree.
//
// Stored form (compact record): version byte 01, entry count, per entry:
// path, kind index (0 File: mode, blob bytes | 1 Dir: mode | 2 Symlink:
// target). Bytes after the last entry are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "vaultmere/blob/blob_ref.h"

namespace zor::vaultmere {

inline constexpr uint8_t kDirManifestVersion = 1;

struct DirTransferError {
  enum class Kind : uint8_t { Io, Blob, UnsafePath, BadManifest };
  Kind kind = Kind::Io;
  std::string text;  // Io: the OS error's description; UnsafePath: the path; BadManifest: the reason
  BlobError blob;    // Blob

  static DirTransferError io(std::string t) { return {Kind::Io, std::move(t), {}}; }
  static DirTransferError from_blob(BlobError e) { return {Kind::Blob, {}, std::move(e)}; }
  static DirTransferError unsafe_path(std::string p) { return {Kind::UnsafePath, std::move(p), {}}; }
  static DirTransferError bad_manifest(std::string t) { return {Kind::BadManifest, std::move(t), {}}; }

  // UnsafePath shows the path quoted, with backslash, quote and control
  // characters escaped, so a hostile name cannot forge the rest of a log
  // line.
  std::string display() const;
  friend bool operator==(const DirTransferError&, const DirTransferError&) = default;
};

struct DirFile {
  uint32_t mode = 0;
  std::vector<uint8_t> blob;  // an encoded BlobRef
  friend bool operator==(const DirFile&, const DirFile&) = default;
};
struct DirDir {
  uint32_t mode = 0;
  friend bool operator==(const DirDir&, const DirDir&) = default;
};
struct DirSymlink {
  std::string target;
  friend bool operator==(const DirSymlink&, const DirSymlink&) = default;
};

struct DirEntry {
  std::string path;
  std::variant<DirFile, DirDir, DirSymlink> kind;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct DirManifest {
  uint8_t version = kDirManifestVersion;
  std::vector<DirEntry> entries;

  std::vector<uint8_t> encode() const;
  // Parses everything first; only then a version other than 1 is refused.
  static Result<DirManifest, DirTransferError> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const DirManifest&, const DirManifest&) = default;
};

// The reference a File entry carries: Blob on a decoding failure,
// BadManifest "entry {} has no blob ref" for bytes without the magic.
Result<BlobRef, DirTransferError> file_blob_ref(const DirEntry& entry);

}  // namespace zor::vaultmere
