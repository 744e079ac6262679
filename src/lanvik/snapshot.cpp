#include "lanvik/snapshot.h"

#include "base/compact.h"
#include "lanvik/adapter.h"
#include "platform/files.h"

namespace zor::lanvik {

namespace fs = std::filesystem;

std::vector<uint8_t> wrap_snapshot(uint64_t next_origin_seq, std::span<const uint8_t> state_body) {
  std::vector<uint8_t> out;
  out.reserve(state_body.size() + 20);
  CompactWriter w(out);
  w.write_u64(next_origin_seq);
  w.write_bytes(state_body);
  return out;
}

Result<Unwrapped, LanvikError> unwrap_snapshot(std::string_view store, std::span<const uint8_t> bytes) {
  CompactReader r(bytes);
  auto fail = [&](const CompactError& e) { return LanvikError::decode(std::string(store) + " snapshot unwrap", e); };
  auto counter = r.read_u64();
  if (!counter) return Err(fail(counter.error()));
  auto body = r.read_bytes();
  if (!body) return Err(fail(body.error()));
  return Unwrapped{*counter, *body};
}

fs::path checkpoint_path(const fs::path& dir, std::string_view channel) {
  fs::path p = dir;
  size_t start = 0;
  while (start <= channel.size()) {
    const size_t slash = channel.find('/', start);
    const size_t end = slash == std::string_view::npos ? channel.size() : slash;
    p /= std::string(channel.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return p / kCheckpointName;
}

std::vector<uint8_t> encode_checkpoint(uint64_t origin_hash, std::span<const uint8_t> snapshot) {
  std::vector<uint8_t> out;
  out.reserve(snapshot.size() + 24);
  CompactWriter w(out);
  w.write_u8(1);
  w.write_u64(origin_hash);
  w.write_bytes(snapshot);
  w.write_option_tag(false);
  return out;
}

namespace {

// Steps shared by load and publish: the channel file opens with this
// configuration (and is released again), and the manager is persistent.
Result<fs::path, LanvikError> resolve_checkpoint(const vopex::Vopex& vopex, std::string_view channel,
                                                 const vopex::VopexFileConfig& config) {
  {
    auto file = ZOR_TRY(open_channel_file(vopex, channel, config));
    (void)file;
  }
  if (!vopex.persistent_dir()) {
    return Err(LanvikError::from(vopex::VopexError::channel("persistent checkpoint requires a persistent directory")));
  }
  return checkpoint_path(*vopex.persistent_dir(), channel);
}

}  // namespace

Result<std::optional<Snapshot>, LanvikError> load_checkpoint(const vopex::Vopex& vopex, std::string_view channel,
                                                             const vopex::VopexFileConfig& config,
                                                             uint64_t expected_origin) {
  if (!config.persistent) return std::optional<Snapshot>{};
  const fs::path path = ZOR_TRY(resolve_checkpoint(vopex, channel, config));
  // The channel's open file holds its lock, so this process is the one that
  // publishes its checkpoint: a publication's temporary file still here was
  // left by a writer that died.
  (void)platform::remove_stale_temp_files(path);
  auto file = platform::open_regular_nofollow(path, platform::OpenAccess::Read);
  if (!file) {
    if (file.error().kind == IoError::Kind::NotFound) return std::optional<Snapshot>{};
    return Err(LanvikError::from(vopex::VopexError::io(file.error())));
  }
  auto bytes = file->read_to_end(static_cast<size_t>(kCheckpointCeiling + 1));
  if (!bytes) return Err(LanvikError::from(vopex::VopexError::io(bytes.error())));
  if (bytes->size() > kCheckpointCeiling) return Err(LanvikError::decode("Lanvik checkpoint exceeds size ceiling"));

  CompactReader r(*bytes);
  auto fail = [](const CompactError& e) { return LanvikError::decode("Lanvik checkpoint", e); };
  auto version = r.read_u8();
  if (!version) return Err(fail(version.error()));
  auto origin = r.read_u64();
  if (!origin) return Err(fail(origin.error()));
  auto snap = r.read_bytes();
  if (!snap) return Err(fail(snap.error()));
  auto last = r.read_option([](CompactReader& rr) { return rr.read_u64(); });
  if (!last) return Err(fail(last.error()));
  if (*version != 1 || *origin != expected_origin) {
    return Err(LanvikError::decode("Lanvik checkpoint version or origin mismatch"));
  }
  return std::optional<Snapshot>(Snapshot{std::vector<uint8_t>(snap->begin(), snap->end()), *last});
}

Result<void, LanvikError> publish_checkpoint(const vopex::Vopex& vopex, std::string_view channel,
                                             const vopex::VopexFileConfig& config, uint64_t origin_hash,
                                             std::span<const uint8_t> snapshot) {
  if (!config.persistent) return {};
  const fs::path path = ZOR_TRY(resolve_checkpoint(vopex, channel, config));
  // A checkpoint that does not load as ours (another origin or version,
  // corrupt, oversized, unreadable) is left as it is.
  (void)ZOR_TRY(load_checkpoint(vopex, channel, config, origin_hash));
  {
    auto file = ZOR_TRY(open_channel_file(vopex, channel, config));
    (void)file;
  }
  const auto bytes = encode_checkpoint(origin_hash, snapshot);
  if (bytes.size() > kCheckpointCeiling) return Err(LanvikError::encode("Lanvik checkpoint exceeds size ceiling"));
  auto written = platform::write_file_atomically(path, bytes);
  if (!written) return Err(LanvikError::from(vopex::VopexError::io(std::move(written.error()))));
  if (*written == platform::AtomicWrite::DurabilityUncertain) {
    return Err(LanvikError::encode(
        "Lanvik checkpoint publish durability uncertain: the rename landed but the durability step failed; the "
        "published checkpoint's durability is unproven \u2014 close and reopen before use"));
  }
  return {};
}

}  // namespace zor::lanvik
