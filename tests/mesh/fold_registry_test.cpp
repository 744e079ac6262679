#include "mesh/fold_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

namespace zor::mesh {
namespace fold_registry_test {

// A handler that records what reached it and answers with its kind as the
// status byte, so a test sees which handler a record went to.
class StubHandler final : public FoldHandler {
public:
    StubHandler(std::uint16_t kind, bool keeps_stats) : kind_(kind), keeps_stats_(keeps_stats) {}
    std::uint16_t kind() const override { return kind_; }
    Result<std::uint8_t, identity::FoldIngestError> ingest(std::span<const std::uint8_t> record,
                                                           const identity::EntityId&) override {
        last_.assign(record.begin(), record.end());
        applied_.fetch_add(1);
        return static_cast<std::uint8_t>(kind_);
    }
    std::optional<FoldStats> stats() const override {
        if (!keeps_stats_) return std::nullopt;
        return FoldStats{"fold:stub:", kind_, applied_.load(), 0};
    }
    const std::vector<std::uint8_t>& last() const { return last_; }

private:
    std::uint16_t kind_;
    bool keeps_stats_;
    std::vector<std::uint8_t> last_;
    std::atomic<std::uint64_t> applied_{0};
};

TEST(FoldRegistry, RoutesByTheLeadingKindVarint) {
    FoldRegistry reg;
    for (std::uint16_t k : {1, 3, 4, 65535}) reg.register_handler(std::make_shared<StubHandler>(k, true));
    const identity::EntityId signer{};
    struct Case {
        std::vector<std::uint8_t> record;
        std::optional<std::uint16_t> kind;  // the handler reached; none when malformed
        bool unknown = false;
    };
    const Case cases[] = {
        {{0x01, 0xAA}, 1},                 // one byte
        {{0x81, 0x00, 0xAA}, 1},           // non-minimal form of 1
        {{0x04}, 4},                       // the varint alone is a record
        {{0xFF, 0xFF, 0x03}, 65535},       // largest kind
        {{0xFF, 0xFF, 0x04}, std::nullopt},  // over 65535
        {{0x80}, std::nullopt},            // ends inside the varint
        {{}, std::nullopt},                // empty
        {{0x80, 0x80, 0x80, 0x00}, std::nullopt},  // a fourth byte
        {{0x02, 0xAA}, 2, true},           // no handler for 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.record));
        auto r = reg.route(c.record, signer);
        if (!c.kind) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, FoldRouteError::Kind::MalformedKind);
            EXPECT_EQ(r.error().display(), "malformed fold kind prefix");
        } else if (c.unknown) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, FoldRouteError::Kind::UnknownKind);
            EXPECT_EQ(r.error().fold_kind, *c.kind);
            EXPECT_EQ(r.error().display(), "unknown fold kind 2");
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, static_cast<std::uint8_t>(*c.kind));
        }
    }
}

TEST(FoldRegistry, HandlerGetsTheWholeRecordAndRegisterReplaces) {
    FoldRegistry reg;
    auto first = std::make_shared<StubHandler>(1, true);
    auto second = std::make_shared<StubHandler>(1, true);
    reg.register_handler(first);
    reg.register_handler(second);
    EXPECT_EQ(reg.size(), 1u);
    const std::vector<std::uint8_t> record{0x81, 0x00, 0x07, 0x08};
    ASSERT_TRUE(reg.route(record, identity::EntityId{}));
    EXPECT_TRUE(first->last().empty());
    EXPECT_EQ(second->last(), record);  // varint included
}

TEST(FoldRegistry, StatisticsSkipAHandlerWithoutThemAndKeepTheRest) {
    EXPECT_TRUE(FoldRegistry{}.stats().empty());
    // Whatever the map's order, a handler without statistics must not hide
    // any other handler's: try it in every position.
    const std::vector<std::uint16_t> all{1, 2, 3, 4, 5};
    for (std::uint16_t silent : all) {
        FoldRegistry reg;
        for (std::uint16_t k : all) reg.register_handler(std::make_shared<StubHandler>(k, k != silent));
        std::vector<std::uint16_t> kinds;
        for (const auto& s : reg.stats()) kinds.push_back(s.kind);
        std::sort(kinds.begin(), kinds.end());
        std::vector<std::uint16_t> want = all;
        std::erase(want, silent);
        EXPECT_EQ(kinds, want) << "silent kind " << silent;
    }
}

}  // namespace fold_registry_test
}  // namespace zor::mesh
