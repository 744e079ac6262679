#include "mesh/authority/revocation_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "support/temp_dir.h"

namespace zor::mesh {
namespace revocation_store_test {

namespace fs = std::filesystem;

AuthorityId32 id32(std::uint8_t fill) {
    AuthorityId32 a;
    a.fill(fill);
    return a;
}

std::string hex32(std::uint8_t fill) { return hex_encode(id32(fill)); }

std::string floor_json(std::uint8_t org, std::uint8_t member, std::uint32_t floor) {
    return R"({"org":")" + hex32(org) + R"(","member":")" + hex32(member) + R"(","floor":)" + std::to_string(floor) +
           "}";
}

std::string state(const std::vector<std::string>& floors, int version = 1) {
    std::string out = R"({"version":)" + std::to_string(version) + R"(,"floors":[)";
    for (std::size_t i = 0; i < floors.size(); ++i) out += (i ? "," : "") + floors[i];
    return out + "]}";
}

class RevocationStoreTest : public ::testing::Test {
  protected:
    zor::testing::TempDir tmp{"zor-revocation"};
    fs::path file = tmp.path() / "revocation-state.json";
    void write(const std::string& text, const fs::path& p) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        ::chmod(p.c_str(), 0600);
    }
    void write(const std::string& text) { write(text, file); }
};

TEST_F(RevocationStoreTest, LoadRefusalsAndTheirTexts) {
    auto missing = RevocationStore::load(file);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "revocation state file missing at " + file.string() +
                                             "; refusing to start with implicitly empty floors \u2014 run `zor node "
                                             "adopt` to provision");
    struct Case {
        const char* what;
        std::string text;
        std::string display;  // after "revocation state file at <path> "
    };
    const std::string pre = "revocation state file at " + file.string() + " ";
    const Case cases[] = {
        {"duplicate key", state({floor_json(1, 2, 3), floor_json(1, 2, 4)}),
         pre + "is corrupt (duplicate (org, member) floor entry); refusing to start against silently weaker floors"},
        {"version 2", state({}, 2), pre + "has unsupported version 2 (this build supports 1)"},
        {"short org", R"({"version":1,"floors":[{"org":"00","member":")" + hex32(1) + R"(","floor":1}]})",
         pre + "is corrupt (org_id must be 32 bytes); refusing to start against silently weaker floors"},
        {"unknown key", R"({"version":1,"floors":[],"extra":0})",
         pre + "is corrupt (unknown field `extra`, expected one of `version`, `floors`); refusing to start against "
               "silently weaker floors"},
        {"short array", R"([1])",
         pre + "is corrupt (invalid length 1, expected struct PersistedStateFile with 2 elements); refusing to start "
               "against silently weaker floors"},
        {"trailing text", state({}) + " x", ""},
    };
    for (const Case& c : cases) {
        write(c.text);
        auto r = RevocationStore::load(file);
        ASSERT_FALSE(r) << c.what;
        if (c.display.empty())
            EXPECT_EQ(r.error().kind, RevocationStateError::Kind::Corrupt) << c.what;
        else
            EXPECT_EQ(r.error().display(), c.display) << c.what;
    }
    fs::remove(file);
    write(state({}), tmp.path() / "real.json");
    fs::create_symlink(tmp.path() / "real.json", file);
    auto link = RevocationStore::load(file);
    ASSERT_FALSE(link);
    EXPECT_NE(link.error().display().find("refusing non-regular backing path (symlink/FIFO/other): refusing symlink"),
              std::string::npos)
        << link.error().display();
}

TEST_F(RevocationStoreTest, ZeroFloorsAddNothingAndArraysLoadLikeObjects) {
    write(R"([1,[{"org":")" + hex32(1) + R"(","member":")" + hex32(2) + R"(","floor":0},[")" + hex32(1) + R"(",")" +
          hex32(2) + R"(",5]]])");
    auto s = RevocationStore::load(file);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ((*s)->floor(id32(1), id32(2)), 5u);
    EXPECT_EQ((*s)->view()->size(), 1u);
    EXPECT_FALSE((*s)->floor(id32(2), id32(1)));
}

TEST_F(RevocationStoreTest, RereadMergesUpwardAndListenersHearOnlyRisenKeys) {
    write(state({floor_json(1, 2, 5), floor_json(1, 3, 2)}));
    auto first = RevocationStore::load(file);
    ASSERT_TRUE(first) << first.error().display();
    std::vector<std::vector<FloorChange>> heard;
    auto sub = (*first)->subscribe([&](std::span<const FloorChange> c) { heard.emplace_back(c.begin(), c.end()); });
    const auto generation = (*first)->publish_generation();

    // (1,2) goes lower in the file, (1,3) rises, (4,4) is new.
    write(state({floor_json(1, 2, 1), floor_json(1, 3, 7), floor_json(4, 4, 1)}));
    auto again = RevocationStore::load(file);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->get(), first->get()) << "one live store per path";
    EXPECT_EQ((*first)->floor(id32(1), id32(2)), 5u) << "an installed floor never lowers";
    EXPECT_EQ((*first)->floor(id32(1), id32(3)), 7u);
    EXPECT_EQ((*first)->floor(id32(4), id32(4)), 1u);
    EXPECT_EQ((*first)->publish_generation(), generation + 1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], (std::vector<FloorChange>{{id32(1), id32(3), 7}, {id32(4), id32(4), 1}}));

    // A replacement whose view is lower on a key would lower a floor.
    auto lower = RevocationStore::detached({{floor_key(id32(1), id32(2)), 4}});
    EXPECT_TRUE(lower->lower_than(*(*first)->view()));
    EXPECT_FALSE((*first)->lower_than(*lower->view()));

    sub.reset();
    write(state({floor_json(1, 2, 9)}));
    ASSERT_TRUE(RevocationStore::load(file));
    EXPECT_EQ(heard.size(), 1u) << "a dropped subscription hears nothing";
}

TEST_F(RevocationStoreTest, ARecreatedSidecarWhileTheStoreLivesIsRefused) {
    write(state({}));
    auto first = RevocationStore::load(file);
    ASSERT_TRUE(first);
    fs::path lock = file;
    lock += ".lock";
    // Moved aside rather than removed, so the new sidecar cannot reuse its inode.
    fs::path aside = lock;
    aside += ".old";
    fs::rename(lock, aside);
    auto forked = RevocationStore::load(file);
    ASSERT_FALSE(forked);
    EXPECT_EQ(forked.error().kind, RevocationStateError::Kind::SidecarIdentityChanged);
    // Once the store is gone, the path starts afresh with the new sidecar.
    first->reset();
    EXPECT_TRUE(RevocationStore::load(file));
}

TEST_F(RevocationStoreTest, AListenerMayDropItselfFromItsOwnCallback) {
    auto store = RevocationStore::detached({});
    RevocationSubscription sub;
    int calls = 0;
    sub = store->subscribe([&](std::span<const FloorChange>) {
        ++calls;
        sub.reset();  // must not wait on itself
    });
    store->notify({});
    store->notify({});
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(sub.active());
}

TEST_F(RevocationStoreTest, APoisonedPathIsClearedByALockedRereadAndListenersHearTheRepublication) {
    write(state({floor_json(1, 2, 3)}));
    auto store = RevocationStore::load(file);
    ASSERT_TRUE(store);
    std::vector<std::size_t> heard;
    auto sub = (*store)->subscribe([&](std::span<const FloorChange> c) { heard.push_back(c.size()); });
    mark_revocation_poisoned((*store)->path(), (*store)->sidecar());
    EXPECT_TRUE(revocation_poisoned((*store)->path(), {}));
    ASSERT_TRUE(RevocationStore::load(file));
    EXPECT_FALSE(revocation_poisoned((*store)->path(), (*store)->sidecar()));
    EXPECT_EQ(heard, (std::vector<std::size_t>{0})) << "only the whole-view republication";
}

}  // namespace revocation_store_test
}  // namespace zor::mesh
