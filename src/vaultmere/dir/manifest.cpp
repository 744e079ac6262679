#include "vaultmere/dir/manifest.h"

#include <cstdio>

#include "base/compact.h"

namespace zor::vaultmere {

namespace {

std::string quoted_path(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string DirTransferError::display() const {
  switch (kind) {
    case Kind::Io: return "dir transfer io: " + text;
    case Kind::Blob: return "dir transfer blob: " + blob.display();
    case Kind::UnsafePath: return "dir transfer: unsafe manifest path " + quoted_path(text);
    case Kind::BadManifest: return "dir transfer: bad manifest: " + text;
  }
  return "dir transfer error";
}

std::vector<uint8_t> DirManifest::encode() const {
  std::vector<uint8_t> out;
  CompactWriter w(out);
  w.write_u8(version);
  w.write_len(entries.size());
  for (const auto& e : entries) {
    w.write_str(e.path);
    w.write_tag(static_cast<uint32_t>(e.kind.index()));
    if (auto f = std::get_if<DirFile>(&e.kind)) {
      w.write_u32(f->mode);
      w.write_bytes(f->blob);
    } else if (auto d = std::get_if<DirDir>(&e.kind)) {
      w.write_u32(d->mode);
    } else {
      w.write_str(std::get<DirSymlink>(e.kind).target);
    }
  }
  return out;
}

namespace {

CompactReader::R<DirManifest> parse_manifest(std::span<const uint8_t> in) {
  CompactReader r(in);
  DirManifest m;
  m.version = ZOR_TRY(r.read_u8());
  const uint64_t count = ZOR_TRY(r.read_len());
  // The count is untrusted: entries grow as they are read (each takes at
  // least 3 bytes).
  m.entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, r.remaining() / 3)));
  for (uint64_t i = 0; i < count; ++i) {
    DirEntry e;
    e.path = ZOR_TRY(r.read_string());
    const uint32_t tag = ZOR_TRY(r.read_tag());
    switch (tag) {
      case 0: {
        DirFile f;
        f.mode = ZOR_TRY(r.read_u32());
        auto b = ZOR_TRY(r.read_bytes());
        f.blob.assign(b.begin(), b.end());
        e.kind = std::move(f);
        break;
      }
      case 1:
        e.kind = DirDir{ZOR_TRY(r.read_u32())};
        break;
      case 2:
        e.kind = DirSymlink{ZOR_TRY(r.read_string())};
        break;
      default:
        return Err(CompactError::unknown_variant(tag));
    }
    m.entries.push_back(std::move(e));
  }
  return m;
}

}  // namespace

Result<DirManifest, DirTransferError> DirManifest::decode(std::span<const uint8_t> bytes) {
  auto m = parse_manifest(bytes);
  if (!m) return Err(DirTransferError::bad_manifest("decode: " + m.error().display()));
  if (m->version != kDirManifestVersion)
    return Err(DirTransferError::bad_manifest("unsupported manifest version " + std::to_string(m->version)));
  return std::move(*m);
}

Result<BlobRef, DirTransferError> file_blob_ref(const DirEntry& entry) {
  const auto* f = std::get_if<DirFile>(&entry.kind);
  if (!f) return Err(DirTransferError::bad_manifest("entry " + entry.path + " is not a file"));
  auto ref = BlobRef::from_encoded(f->blob);
  if (!ref) return Err(DirTransferError::from_blob(std::move(ref).error()));
  if (!*ref) return Err(DirTransferError::bad_manifest("entry " + entry.path + " has no blob ref"));
  return std::move(**ref);
}

}  // namespace zor::vaultmere
