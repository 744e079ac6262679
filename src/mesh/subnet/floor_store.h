#pragma once
// The node's durable record of applied subnet-floor and subject-floor facts,
// in the order they were applied, kept in an EnrollmentStorage directory and
// rewritten whole on every append.
//
// Snapshot format (integers little-endian, N = file length):
//   0    4  magic "ZMSF"
//   4    2  version, 1
//   6    4  record count, at most kFloorStoreMaxRecords
//   10   .. records, each a u16 length (1..kFloorRecordMaxLen) and its bytes
//   N-32 32 BLAKE3 derive-key output, context kFloorStoreChecksumContext,
//           over bytes 0..N-33
// Records end exactly where the checksum begins. An empty store is 42 bytes.
// Records are opaque here (each is one floor fact's wire frame).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "mesh/authority/enrollment_storage.h"
#include "mesh/subnet/error.h"

namespace zor::mesh {

inline constexpr std::size_t kFloorStoreMaxRecords = 65'536;
inline constexpr std::size_t kFloorRecordMaxLen = 191;
inline constexpr const char* kFloorStoreChecksumContext = "sgz-ltvq uazagi qrzxp untah g0";

struct FloorStoreError {
    enum class Kind { Storage, Corrupt };
    Kind kind = Kind::Corrupt;
    EnrollmentStorageError storage;  // set for Storage only

    static FloorStoreError corrupt() { return {Kind::Corrupt, {}}; }
    static FloorStoreError from_storage(EnrollmentStorageError e) { return {Kind::Storage, std::move(e)}; }

    // "subnet floor store: <storage error>" or "subnet floor store is corrupt".
    std::string display() const;
};

using FloorRecord = std::vector<uint8_t>;

class SubnetFloorStore {
public:
    struct Opened {
        std::shared_ptr<SubnetFloorStore> store;
        std::vector<FloorRecord> records;  // in stored order, for replay
    };

    // Opens the store at `dir`, or creates it (with no records) when nothing
    // is there. Holds the directory's lock for the store's lifetime; every
    // failure after locking releases it. Every open re-publishes the
    // snapshot it read before decoding it. Blocking.
    static Result<Opened, FloorStoreError> open(const std::filesystem::path& dir);

    // Persists one more record after the last. Refused with
    // SubnetErrorKind::StateNotPersisted, nothing changed, when the store is
    // full, the record is empty or longer than kFloorRecordMaxLen, or the
    // snapshot could not be replaced (including a poisoned storage).
    // Serialised with other appends; blocks on the write.
    Result<void, SubnetErrorKind> append(std::span<const uint8_t> record);

    // The snapshot image of `records` (each 1..kFloorRecordMaxLen bytes, at
    // most kFloorStoreMaxRecords of them).
    static std::vector<uint8_t> encode(std::span<const FloorRecord> records);
    // The records of a snapshot image; any deviation from the format is
    // Corrupt.
    static Result<std::vector<FloorRecord>, FloorStoreError> decode(std::span<const uint8_t> snapshot);

    std::size_t record_count() const;

private:
    SubnetFloorStore(EnrollmentStorage storage, std::vector<FloorRecord> records)
        : storage_(std::move(storage)), records_(std::move(records)) {}

    mutable std::mutex mu_;  // guards both below, across the whole encode-and-replace
    EnrollmentStorage storage_;
    std::vector<FloorRecord> records_;  // always equals the last published snapshot
};

}  // namespace zor::mesh
