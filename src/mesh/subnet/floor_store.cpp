#include "mesh/subnet/floor_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/blake3.h"

namespace zor::mesh {

namespace fs = std::filesystem;
using StorageKind = EnrollmentStorageError::Kind;

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'M', 'S', 'F'};
constexpr uint16_t kVersion = 1;
constexpr std::size_t kHeaderLen = 10;
constexpr std::size_t kChecksumLen = 32;

FloorStoreError storage_error(StorageKind k) { return FloorStoreError::from_storage(EnrollmentStorageError::of(k)); }
FloorStoreError storage_io(int err) {
    return FloorStoreError::from_storage(EnrollmentStorageError::from_io(IoError::from_errno(err)));
}

crypto::Key32 checksum(std::span<const uint8_t> body) {
    return crypto::blake3_derive_key(kFloorStoreChecksumContext, body);
}

Result<fs::path, FloorStoreError> absolute_dir(const fs::path& dir) {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec) return Err(storage_io(ec.value()));
    abs = abs.lexically_normal();
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    return abs;
}

}  // namespace

std::string FloorStoreError::display() const {
    if (kind == Kind::Corrupt) return "subnet floor store is corrupt";
    return "subnet floor store: " + storage.display();
}

std::vector<uint8_t> SubnetFloorStore::encode(std::span<const FloorRecord> records) {
    std::vector<uint8_t> out;
    out.reserve(kHeaderLen + kChecksumLen + records.size() * (2 + kFloorRecordMaxLen));
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    auto put = [&out](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(kVersion, 2);
    put(records.size(), 4);
    for (const auto& r : records) {
        put(r.size(), 2);
        out.insert(out.end(), r.begin(), r.end());
    }
    const auto sum = checksum(out);
    out.insert(out.end(), sum.data(), sum.data() + kChecksumLen);
    return out;
}

Result<std::vector<FloorRecord>, FloorStoreError> SubnetFloorStore::decode(std::span<const uint8_t> snapshot) {
    if (snapshot.size() < kChecksumLen) return Err(FloorStoreError::corrupt());
    const auto body = snapshot.first(snapshot.size() - kChecksumLen);
    const auto sum = checksum(body);
    if (std::memcmp(sum.data(), snapshot.data() + body.size(), kChecksumLen) != 0) {
        return Err(FloorStoreError::corrupt());
    }
    if (body.size() < kHeaderLen || std::memcmp(body.data(), kMagic, 4) != 0) return Err(FloorStoreError::corrupt());
    const auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(body[at] | (body[at + 1] << 8)); };
    if (u16(4) != kVersion) return Err(FloorStoreError::corrupt());
    const std::size_t count = static_cast<std::size_t>(body[6]) | (static_cast<std::size_t>(body[7]) << 8) |
                              (static_cast<std::size_t>(body[8]) << 16) | (static_cast<std::size_t>(body[9]) << 24);
    if (count > kFloorStoreMaxRecords) return Err(FloorStoreError::corrupt());

    std::vector<FloorRecord> records;
    // Every record takes at least 3 bytes, so the body bounds the
    // reservation whatever the count claims.
    records.reserve(std::min(count, (body.size() - kHeaderLen) / 3));
    std::size_t at = kHeaderLen;
    for (std::size_t i = 0; i < count; ++i) {
        if (body.size() - at < 2) return Err(FloorStoreError::corrupt());
        const std::size_t len = u16(at);
        at += 2;
        if (len == 0 || len > kFloorRecordMaxLen || body.size() - at < len) return Err(FloorStoreError::corrupt());
        records.emplace_back(body.begin() + at, body.begin() + at + len);
        at += len;
    }
    if (at != body.size()) return Err(FloorStoreError::corrupt());
    return records;
}

Result<SubnetFloorStore::Opened, FloorStoreError> SubnetFloorStore::open(const fs::path& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        // An existing store.
        const fs::path abs = ZOR_TRY(absolute_dir(dir));
        if (::lstat(abs.c_str(), &st) != 0) return Err(storage_io(errno));
        if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Err(storage_error(StorageKind::SecurityValidationFailed));
        auto storage = open_enrollment_storage(abs);
        if (!storage) return Err(FloorStoreError::from_storage(std::move(storage.error())));
        // Re-publish what was read through the durable replacement path
        // before trusting it, and decode the second reading.
        auto bytes = [&]() -> Result<std::vector<uint8_t>, EnrollmentStorageError> {
            auto first = ZOR_TRY(read_enrollment_snapshot(*storage));
            ZOR_TRY(replace_enrollment_snapshot(*storage, first));
            return read_enrollment_snapshot(*storage);
        }();
        if (!bytes) return Err(FloorStoreError::from_storage(std::move(bytes.error())));
        auto records = ZOR_TRY(decode(*bytes));
        std::shared_ptr<SubnetFloorStore> store(new SubnetFloorStore(std::move(*storage), records));
        return Opened{std::move(store), std::move(records)};
    }

    // Nothing usable there: a new store.
    const auto empty = encode({});
    const fs::path abs = ZOR_TRY(absolute_dir(dir));
    if (::lstat(abs.c_str(), &st) == 0) return Err(storage_error(StorageKind::DirectoryAlreadyExists));
    if (errno != ENOENT) return Err(storage_io(errno));
    if (!abs.has_parent_path() || abs.parent_path() == abs) {
        return Err(storage_error(StorageKind::SecurityValidationFailed));
    }
    if (::stat(abs.parent_path().c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Err(storage_error(StorageKind::SecurityValidationFailed));
        return Err(storage_io(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Err(storage_error(StorageKind::SecurityValidationFailed));
    auto storage = create_enrollment_storage(abs, empty);
    if (!storage) return Err(FloorStoreError::from_storage(std::move(storage.error())));
    std::shared_ptr<SubnetFloorStore> store(new SubnetFloorStore(std::move(*storage), {}));
    return Opened{std::move(store), {}};
}

Result<void, SubnetErrorKind> SubnetFloorStore::append(std::span<const uint8_t> record) {
    std::lock_guard lock(mu_);
    if (records_.size() >= kFloorStoreMaxRecords || record.empty() || record.size() > kFloorRecordMaxLen) {
        return Err(SubnetErrorKind::StateNotPersisted);
    }
    records_.emplace_back(record.begin(), record.end());
    const auto image = encode(records_);
    if (!replace_enrollment_snapshot(storage_, image)) {
        records_.pop_back();
        return Err(SubnetErrorKind::StateNotPersisted);
    }
    return {};
}

std::size_t SubnetFloorStore::record_count() const {
    std::lock_guard lock(mu_);
    return records_.size();
}

}  // namespace zor::mesh
