// Temp directories and raw log files for the disk tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/endian.h"
#include "vopex/manifest.h"
#include "support/temp_dir.h"

namespace zor::vopex::test {

namespace fs = std::filesystem;

class TempDir : public zor::testing::TempDir {
 public:
  TempDir() : zor::testing::TempDir("vopex-test") {}
};

inline std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Every regular file under `root` with its bytes.
inline std::map<std::string, std::vector<uint8_t>> snapshot(const fs::path& root) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_bytes(e.path());
  return out;
}

// Writes generation `gen` of a channel directory by hand (independently of
// the append path): payloads back to back, one record and one timestamp
// (1000 + position) each, and a manifest naming it.
inline void write_raw_log(const fs::path& dir, uint32_t gen, const std::vector<uint64_t>& seqs,
                          const std::vector<std::string>& payloads, bool manifest = true) {
  fs::path g = dir / generation_dir_name(gen);
  fs::create_directories(g);
  std::vector<uint8_t> idx, dat, ts;
  for (size_t i = 0; i < seqs.size(); ++i) {
    const auto& p = payloads[i];
    std::span<const uint8_t> ps(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    auto r = encode_index_record(seqs[i], static_cast<uint32_t>(dat.size()), static_cast<uint32_t>(p.size()), payload_checksum(ps));
    idx.insert(idx.end(), r.begin(), r.end());
    dat.insert(dat.end(), p.begin(), p.end());
    uint8_t t[8];
    store_le<uint64_t>(t, 1000 + i);
    ts.insert(ts.end(), t, t + 8);
  }
  write_bytes(g / "idx", idx);
  write_bytes(g / "dat", dat);
  write_bytes(g / "ts", ts);
  if (manifest) {
    auto m = encode_manifest(gen);
    write_bytes(dir / "manifest", std::vector<uint8_t>(m.begin(), m.end()));
  }
}

}  // namespace zor::vopex::test
