// The producer nonce: a 64-bit value stamped on every batch a bus delivers.
// With the shard id and the dispatch sequence it names each dispatched event,
// so it must differ between producers and, when kept in a file, stay the same
// across restarts of one producer. Never 0.
//
// Producer-nonce file, version 1, exactly 9 bytes:
//   offset 0, 1 byte:  version (1)
//   offset 1, 8 bytes: the nonce, little-endian
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace zor::bus {

inline constexpr size_t kProducerNonceFileLen = 9;
inline constexpr uint8_t kProducerNonceFileVersion = 1;

// Computed once per process on first use and shared by every bus without a
// nonce file: a hash of clock readings, the process id, OS randomness and a
// stack address.
uint64_t process_nonce();

// Reads the nonce kept at `path`, or creates the file with a fresh nonce when
// it does not exist. Format errors are InvalidData with the texts
// "producer-nonce file at {} has length {} (expected 9 for v1)" and
// "producer-nonce file at {} has unknown version byte 0x{:02x}". Only the
// first bytes of an oversized file are read; its size comes from the file's
// metadata.
Result<uint64_t, IoError> load_or_create_producer_nonce(const std::filesystem::path& path);

// Creates the file: writes a uniquely named sibling
// "{name}.{pid}.{random hex}.{wall nanos}.{nonce hex}.tmp", fsyncs it and
// renames it over `path`. A failure leaves the sibling where it failed.
Result<uint64_t, IoError> create_producer_nonce_file(const std::filesystem::path& path);

}  // namespace zor::bus
