#include "bus/producer_nonce.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "base/duration.h"
#include "base/endian.h"
#include "base/hash.h"
#include "platform/files.h"
#include "platform/random.h"

namespace zor::bus {

namespace {

std::string hex_u64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// XXH3-64 over wall time, a monotonic reading, the pid, two OS-random words
// and the address of a local; 0 becomes 1.
uint64_t fresh_nonce() {
  std::array<uint8_t, 48> block{};
  const int local = 0;
  store_le<uint64_t>(block.data() + 0, wall_nanos());
  store_le<uint64_t>(block.data() + 8, monotonic_nanos());
  store_le<uint64_t>(block.data() + 16, static_cast<uint64_t>(::getpid()));
  store_le<uint64_t>(block.data() + 24, platform::random_u64());
  store_le<uint64_t>(block.data() + 32, platform::random_u64());
  store_le<uint64_t>(block.data() + 40, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&local)));
  const uint64_t h = xxh3_64(block);
  return h == 0 ? 1 : h;
}

}  // namespace

uint64_t process_nonce() {
  static const uint64_t nonce = fresh_nonce();
  return nonce;
}

Result<uint64_t, IoError> create_producer_nonce_file(const std::filesystem::path& path) {
  const uint64_t nonce = fresh_nonce();
  std::filesystem::path temp = path;
  temp += "." + std::to_string(::getpid()) + "." + hex_u64(platform::random_u64()) + "." +
          std::to_string(wall_nanos()) + "." + hex_u64(nonce) + ".tmp";
  platform::remove_file_ignoring_errors(temp);

  std::array<uint8_t, kProducerNonceFileLen> bytes{};
  bytes[0] = kProducerNonceFileVersion;
  store_le<uint64_t>(bytes.data() + 1, nonce);

  auto file = platform::create_new_file(temp, 0600);
  if (!file) return Err(file.error());
  if (auto r = file->write_all(bytes); !r) return Err(r.error());
  if (auto r = file->sync(); !r) return Err(r.error());
  if (auto r = file->close(); !r) return Err(r.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return Err(IoError::from_errno(errno));
  return nonce;
}

Result<uint64_t, IoError> load_or_create_producer_nonce(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return create_producer_nonce_file(path);
    return Err(IoError::from_errno(err));
  }
  platform::File file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Err(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return Err(IoError::from_errno(EISDIR));

  // Read at most one byte past the expected length: enough to tell a file
  // of the right size from any other without reading an oversized one.
  std::array<uint8_t, kProducerNonceFileLen + 1> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  const uint64_t length = got <= kProducerNonceFileLen ? got : std::max<uint64_t>(st.st_size, got);
  const std::string shown = path.string();
  if (length != kProducerNonceFileLen)
    return Err(IoError::invalid_data("producer-nonce file at " + shown + " has length " + std::to_string(length) +
                                     " (expected " + std::to_string(kProducerNonceFileLen) + " for v1)"));
  if (buf[0] != kProducerNonceFileVersion) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", buf[0]);
    return Err(IoError::invalid_data("producer-nonce file at " + shown + " has unknown version byte 0x" + hex));
  }
  const uint64_t nonce = load_le<uint64_t>(buf.data() + 1);
  return nonce;  // a stored 0 is taken as it is
}

}  // namespace zor::bus
