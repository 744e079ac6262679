// The aggregator's typed records against bytes written out by hand from the
// compact record rules, and the modality list reader.
#include "rpc/client/aggregator_records.h"
#include "rpc/client/modality.h"
#include "rpc/client/typed_call.h"

#include <gtest/gtest.h>

#include <vector>

namespace zor::rpc {
namespace client_typed_records_test {

using Raw = std::vector<std::uint8_t>;

template <class R>
Raw encoded(const R& r) {
    Raw out;
    CompactWriter w(out);
    r.encode(w);
    return out;
}

template <class R>
Result<R, TypedCallError> decoded(const Raw& raw) {
    return decode_typed_reply<R>(Bytes::copy_from(std::span<const std::uint8_t>(raw)));
}

TEST(AggregatorRecords, RequestsAsGoldenBytes) {
    EXPECT_EQ(encoded(FoldQueryRequest{5, FoldQueryOp::QueryLatest}), (Raw{0x05, 0x00}));
    EXPECT_EQ(encoded(FoldQueryRequest{300, FoldQueryOp::SummarizeNow}), (Raw{0xAC, 0x02, 0x01}));
    EXPECT_EQ(encoded(RegistryRequest{RegistryList{}}), (Raw{0x00}));
    EXPECT_EQ(encoded(RegistryRequest{RegistryUnregister{"g1"}}), (Raw{0x02, 0x02, 0x67, 0x31}));
    EXPECT_EQ(encoded(RegistryRequest{RegistrySpawn{"t", "g", 3}}), (Raw{0x01, 0x01, 't', 0x01, 'g', 0x03}));
    // A server reads them back.
    for (const Raw& raw : {Raw{0x01, 0x01, 't', 0x01, 'g', 0x03}, Raw{0x03, 0x00, 0x00, 0xFF}}) {
        CompactReader r(raw);
        auto req = RegistryRequest::decode(r);
        ASSERT_TRUE(req);
        EXPECT_EQ(encoded(*req), raw);
    }
}

TEST(AggregatorRecords, RegistryReplyGoldenAndRefusals) {
    // Spawned: name "g", fingerprint 1..8, subnet 300, kinds [5], one replica
    // (generation 2, healthy, diagnostic "ok", no placement).
    const Raw spawned{0x01, 0x01, 'g', 1, 2, 3, 4, 5, 6, 7, 8, 0xAC, 0x02, 0x01, 0x05,
                      0x01, 0x02, 0x01, 0x01, 0x02, 'o', 'k', 0x00};
    auto got = decoded<RegistryReply>(spawned);
    ASSERT_TRUE(got) << got.error().display();
    const auto& g = std::get<RegistrySpawned>(got->value).group;
    EXPECT_EQ(g.name, "g");
    EXPECT_EQ(g.group_seed_fingerprint, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(g.source_subnet, 300u);
    EXPECT_EQ(g.fold_kinds, std::vector<std::uint16_t>{5});
    ASSERT_EQ(g.replicas.size(), 1u);
    EXPECT_EQ(g.replicas[0], (RegistryReplicaSummary{2, true, "ok", std::nullopt}));
    EXPECT_EQ(encoded(*got), spawned);

    struct Case {
        const char* what;
        Raw raw;
        bool ok;
    } cases[] = {
        {"unregistered true, then extra bytes", {0x02, 0x01, 0x99}, true},
        {"boolean 2", {0x02, 0x02}, false},
        {"refusal: not an operator (no text)", {0x04, 0x08}, true},
        {"refusal: unknown group with its text", {0x04, 0x05, 0x01, 'x'}, true},
        {"refusal index 9", {0x04, 0x09}, false},
        {"reply index 5", {0x05}, false},
        {"empty", {}, false},
        {"list count beyond the body", {0x00, 0x7F}, false},
        {"invalid utf-8 text", {0x04, 0x01, 0x01, 0xFF}, false},
    };
    for (const Case& c : cases) {
        auto r = decoded<RegistryReply>(c.raw);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!r) {
            EXPECT_EQ(r.error().kind, TypedCallError::Kind::Codec) << c.what;
        }
    }
    auto refusal = decoded<RegistryReply>({0x04, 0x05, 0x01, 'x'});
    EXPECT_EQ(std::get<RegistryError>(refusal->value), (RegistryError{RegistryError::Kind::UnknownGroup, "x"}));
}

TEST(AggregatorRecords, FoldQueryReplies) {
    const Raw answer{0x00, 0x05, 0x01, 0x07, 0x05, 0x09, 0x01, 0x01, 'b', 0x03};
    auto got = decoded<FoldQueryReply>(answer);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<FoldQueryAnswer>(got->value), (FoldQueryAnswer{5, {FoldSummary{7, 5, 9, {{"b", 3}}}}}));
    auto unknown = decoded<FoldQueryReply>({0x01, 0x00, 0x05});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(std::get<FoldUnknownKind>(std::get<FoldQueryRefusal>(unknown->value)).kind, 5);
    EXPECT_FALSE(decoded<FoldQueryReply>({0x01, 0x02}));           // refusal index 2
    EXPECT_FALSE(decoded<FoldQueryReply>({0x00, 0xFF, 0xFF, 0x04}));  // u16 past 16 bits
    EXPECT_TRUE(decoded<FoldQueryReply>({0x00, 0xFF, 0xFF, 0x03, 0x00}));  // 65,535 itself
}

TEST(Modalities, PiecesByExactName) {
    using M = Modality;
    struct Case {
        std::string_view text;
        std::vector<M> want;
    } cases[] = {
        {"text,image", {M::Text, M::Image}},
        {"image,video,tool_use", {M::Image, M::Video, M::ToolUse}},
        {"audio,", {M::Audio, M::Text}},
        {"code,,embedding", {M::Code, M::Text, M::Embedding}},
        {"", {M::Text}},
        {"Audio", {M::Text}},
        {"audio ", {M::Text}},
        {"code", {M::Code}},
        {"codex", {M::Text}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_modalities(c.text), c.want) << c.text;
    EXPECT_EQ(modality_name(M::ToolUse), "tool_use");
}

}  // namespace client_typed_records_test
}  // namespace zor::rpc
