#include "mesh/subnet/floor_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/hex.h"
#include "crypto/blake3.h"
#include "mesh/disk_fixture.h"

namespace zor::mesh {
namespace floor_store_test {

using testing_disk::DiskTest;
using testing_disk::FileSizeLimit;
namespace fs = std::filesystem;

// The snapshot format written out by hand: "ZMSF", u16 version, u32 count,
// then u16-length-prefixed records, then the BLAKE3 derive-key checksum of
// everything before it. Fields can be bent to build corrupt images.
struct Image {
    std::vector<uint8_t> body;

    static Image header(uint16_t version, uint32_t count, const char* magic = "ZMSF") {
        Image im;
        im.body.assign(magic, magic + 4);
        im.le(version, 2);
        im.le(count, 4);
        return im;
    }
    Image& le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Image& record(std::vector<uint8_t> bytes, int64_t claimed_len = -1) {
        le(claimed_len < 0 ? bytes.size() : static_cast<uint64_t>(claimed_len), 2);
        body.insert(body.end(), bytes.begin(), bytes.end());
        return *this;
    }
    std::vector<uint8_t> sealed() const {
        const auto sum = crypto::blake3_derive_key("sgz-ltvq uazagi qrzxp untah g0", body);
        std::vector<uint8_t> out = body;
        out.insert(out.end(), sum.data(), sum.data() + 32);
        return out;
    }
};

std::vector<uint8_t> rec(size_t len, uint8_t fill) { return std::vector<uint8_t>(len, fill); }

std::vector<uint8_t> image_of(const std::vector<FloorRecord>& records) {
    Image im = Image::header(1, static_cast<uint32_t>(records.size()));
    for (const auto& r : records) im.record(r);
    return im.sealed();
}

class FloorStoreTest : public DiskTest {
protected:
    fs::path dir() const { return root_ / "floors"; }
    fs::path snapshot() const { return dir() / "enrollment.snapshot"; }
    SubnetFloorStore::Opened open_ok() {
        auto r = SubnetFloorStore::open(dir());
        EXPECT_TRUE(r) << r.error().display();
        return r ? std::move(*r) : SubnetFloorStore::Opened{};
    }
    std::string open_error() {
        auto r = SubnetFloorStore::open(dir());
        EXPECT_FALSE(r);
        return r ? std::string() : r.error().display();
    }
};

TEST_F(FloorStoreTest, OpeningNothingCreatesAnEmptyStore) {
    auto opened = open_ok();
    ASSERT_TRUE(opened.store);
    EXPECT_TRUE(opened.records.empty());
    EXPECT_EQ(entries(root_), std::vector<std::string>{"floors"});  // no temporary directory left
    EXPECT_EQ(entries(dir()), (std::vector<std::string>{"enrollment.lock", "enrollment.snapshot"}));
    EXPECT_EQ(fs::file_size(dir() / "enrollment.lock"), 0u);
    EXPECT_EQ(mode_of(dir()), 0700u);
    const auto bytes = slurp(snapshot());
    EXPECT_EQ(bytes.size(), 42u);
    EXPECT_EQ(bytes, Image::header(1, 0).sealed());
    // The checksum as b3sum --derive-key computes it over the 10 header bytes.
    EXPECT_EQ(hex_encode(std::span(bytes).subspan(10)),
              "557b9a05b9ebb9582159916394893374e945505b43627ab0781a9baa89eb4e19");
    EXPECT_EQ(SubnetFloorStore::encode({}), bytes);
}

TEST_F(FloorStoreTest, AppendsSurviveReopenInOrder) {
    const std::vector<FloorRecord> kept = {rec(1, 0xA1), rec(191, 0xB2), rec(40, 0xC3)};
    {
        auto opened = open_ok();
        for (const auto& r : kept) EXPECT_TRUE(opened.store->append(r));
        EXPECT_EQ(opened.store->append(rec(192, 0xEE)).error(), SubnetErrorKind::StateNotPersisted);
        EXPECT_EQ(opened.store->append({}).error(), SubnetErrorKind::StateNotPersisted);
        EXPECT_EQ(opened.store->record_count(), kept.size());
        EXPECT_EQ(slurp(snapshot()), image_of(kept));
    }
    auto reopened = open_ok();
    EXPECT_EQ(reopened.records, kept);
    EXPECT_EQ(slurp(snapshot()), image_of(kept));
}

TEST_F(FloorStoreTest, SecondOpenWhileTheFirstLivesIsAlreadyOwned) {
    {
        auto first = open_ok();
        EXPECT_EQ(open_error(), "subnet floor store: enrollment storage is already owned");
    }
    EXPECT_TRUE(open_ok().store);
}

TEST_F(FloorStoreTest, DecodeAcceptsOnlyTheExactFormat) {
    Image full = Image::header(1, 65'536);
    for (int i = 0; i < 65'536; ++i) full.record({static_cast<uint8_t>(i)});
    Image over = Image::header(1, 65'537);
    for (int i = 0; i < 65'537; ++i) over.record({static_cast<uint8_t>(i)});

    auto valid = SubnetFloorStore::decode(full.sealed());
    ASSERT_TRUE(valid);
    ASSERT_EQ(valid->size(), 65'536u);
    EXPECT_EQ((*valid)[65'535], FloorRecord{0xFF});
    const auto two = SubnetFloorStore::decode(Image::header(1, 2).record(rec(191, 7)).record(rec(1, 9)).sealed());
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (std::vector<FloorRecord>{rec(191, 7), rec(1, 9)}));

    const auto one = Image::header(1, 1).record({5}).sealed();
    auto trailing = one;
    trailing.push_back(0);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case corrupt[] = {
        {"count 65,537", over.sealed()},
        {"zero-length record", Image::header(1, 1).record({}).sealed()},
        {"192-byte record", Image::header(1, 1).record(rec(192, 1)).sealed()},
        {"record past the body", Image::header(1, 1).record({1, 2}, 3).sealed()},
        {"length bytes past the body", Image::header(1, 1).le(1, 1).sealed()},
        {"fewer records than counted", Image::header(1, 2).record({1}).sealed()},
        {"extra byte before the checksum", Image::header(1, 1).record({1}).le(0, 1).sealed()},
        {"wrong magic", Image::header(1, 0, "ZMSG").sealed()},
        {"version 2", Image::header(2, 0).sealed()},
        {"version 0", Image::header(0, 0).sealed()},
        {"9-byte body", Image{{'Z', 'M', 'S', 'F', 1, 0, 0, 0, 0}}.sealed()},
        {"31 bytes", std::vector<uint8_t>(31)},
        {"empty", {}},
        {"one byte appended", trailing},
    };
    for (const auto& c : corrupt) {
        SCOPED_TRACE(c.name);
        auto r = SubnetFloorStore::decode(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "subnet floor store is corrupt");
    }
    for (size_t i = 0; i < one.size(); ++i) {
        for (uint8_t bit = 1; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
            auto flipped = one;
            flipped[i] ^= bit;
            EXPECT_FALSE(SubnetFloorStore::decode(flipped)) << "byte " << i << " bit " << int(bit);
        }
    }
}

TEST_F(FloorStoreTest, WhatIsAtThePathDecidesTheRefusal) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string error;
    };
    const std::string io_missing = "subnet floor store: enrollment storage I/O: No such file or directory (os error 2)";
    const Case cases[] = {
        {"regular file", [](const fs::path& p) { spit(p, {1}); },
         "subnet floor store: enrollment storage security validation failed"},
        {"link to a directory",
         [this](const fs::path& p) {
             fs::create_directory(root_ / "real");
             fs::create_symlink(root_ / "real", p);
         },
         "subnet floor store: enrollment storage security validation failed"},
        {"dangling link", [this](const fs::path& p) { fs::create_symlink(root_ / "nowhere", p); },
         "subnet floor store: enrollment storage directory already exists"},
        {"directory without a lock file", [](const fs::path& p) { fs::create_directory(p); }, io_missing},
        // A finished store that lost its snapshot is not silently emptied.
        {"store without a snapshot",
         [](const fs::path& p) {
             fs::create_directory(p);
             spit(p / "enrollment.lock", {});
             ::chmod((p / "enrollment.lock").c_str(), 0600);
         },
         io_missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(dir());
        EXPECT_EQ(open_error(), c.error);
        fs::remove_all(dir());
        fs::remove_all(root_ / "real");
    }
}

TEST_F(FloorStoreTest, CorruptSnapshotOnDiskFailsEveryOpen) {
    { ASSERT_TRUE(open_ok().store->append(rec(3, 1))); }
    auto bytes = slurp(snapshot());
    bytes[12] ^= 0x01;
    spit(snapshot(), bytes);
    EXPECT_EQ(open_error(), "subnet floor store is corrupt");
    EXPECT_EQ(open_error(), "subnet floor store is corrupt");  // the failed open released the lock
}

TEST_F(FloorStoreTest, HalfBuiltStoreFromACrashDoesNotBlockCreationAndIsRemoved) {
    // What a crash between building the directory and renaming it leaves.
    const fs::path leftover = root_ / "floors.tmp.999.0.0123456789abcdef";
    fs::create_directory(leftover);
    ::chmod(leftover.c_str(), 0700);
    spit(leftover / "enrollment.lock", {});

    auto opened = open_ok();
    EXPECT_TRUE(opened.records.empty());
    EXPECT_EQ(slurp(snapshot()).size(), 42u);
    // Nobody holds its lock: the crash's leftover is cleared away.
    EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(FloorStoreTest, FullStoreRefusesTheNextAppendAndKeepsItsSnapshot) {
    { open_ok(); }
    std::vector<FloorRecord> records;
    for (int i = 0; i < 65'536; ++i) records.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    const auto image = image_of(records);
    spit(snapshot(), image);

    auto opened = open_ok();
    EXPECT_EQ(opened.records, records);
    EXPECT_EQ(opened.store->append(rec(1, 1)).error(), SubnetErrorKind::StateNotPersisted);
    EXPECT_EQ(opened.store->record_count(), 65'536u);
    EXPECT_EQ(slurp(snapshot()), image);
}

TEST_F(FloorStoreTest, AppendThatCannotBeWrittenChangesNothing) {
    auto opened = open_ok();
    ASSERT_TRUE(opened.store->append(rec(10, 1)));
    {
        FileSizeLimit limit(60);  // the snapshot with two records needs 10 + 12 + 22 + 32 bytes
        EXPECT_EQ(opened.store->append(rec(20, 2)).error(), SubnetErrorKind::StateNotPersisted);
    }
    EXPECT_EQ(opened.store->record_count(), 1u);
    EXPECT_EQ(slurp(snapshot()), image_of({rec(10, 1)}));
    EXPECT_EQ(entries(dir()), (std::vector<std::string>{"enrollment.lock", "enrollment.snapshot"}));
    ASSERT_TRUE(opened.store->append(rec(30, 3)));
    opened = {};
    EXPECT_EQ(open_ok().records, (std::vector<FloorRecord>{rec(10, 1), rec(30, 3)}));
}

TEST_F(FloorStoreTest, NoStoreIsMadeUnderAnAncestorOwnedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    const fs::path theirs = root_ / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
    auto r = SubnetFloorStore::open(theirs / "floors");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "subnet floor store: enrollment storage security validation failed");
    EXPECT_TRUE(entries(theirs).empty());
}

TEST(FloorStoreErrorTest, StorageTextsNestUnderTheStorePrefix) {
    using K = EnrollmentStorageError::Kind;
    const std::pair<K, const char*> cases[] = {
        {K::SecurityValidationFailed, "subnet floor store: enrollment storage security validation failed"},
        {K::DirectoryAlreadyExists, "subnet floor store: enrollment storage directory already exists"},
        {K::AlreadyOwned, "subnet floor store: enrollment storage is already owned"},
        {K::SnapshotTooLarge, "subnet floor store: enrollment snapshot exceeds its size limit"},
        {K::DurabilityUncertain,
         "subnet floor store: enrollment storage durability uncertain; close and reopen before use"},
    };
    for (const auto& [kind, text] : cases) {
        EXPECT_EQ(FloorStoreError::from_storage(EnrollmentStorageError::of(kind)).display(), text);
    }
    EXPECT_EQ(FloorStoreError::from_storage(EnrollmentStorageError::from_io(IoError::other("x"))).display(),
              "subnet floor store: enrollment storage I/O: x");
}

}  // namespace floor_store_test
}  // namespace zor::mesh
