// Requests for services nobody serves here are taken out of a packet's
// events and handed to the rpc layer's hook with a permit; everything else
// stays in order, and a packet without requests comes back as it was.
#include "mesh/dispatch/unserved.h"

#include "base/endian.h"
#include "mesh/dispatch/channel_index.h"
#include "wire/channel_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zor::mesh {
namespace unserved_test {

struct NullHandler : ChannelHandler {
    void on_channel_event(ChannelEvent) override {}
};

// A REQUEST frame for `service`: 24-byte header, the channel hash word, then
// the name length and the name (the rest of a request is not read here).
Bytes request(std::string_view service, std::uint64_t call_id = 7, std::optional<std::uint64_t> hash = std::nullopt,
              std::optional<std::uint8_t> name_len = std::nullopt, std::size_t pad = 16) {
    std::vector<std::uint8_t> f(33 + service.size() + pad, 0);
    f[0] = 0x10;
    store_le<std::uint64_t>(f.data() + 12, call_id);
    store_le<std::uint64_t>(f.data() + 24, hash.value_or(wire::channel_hash(std::string(service) + ".requests")));
    f[32] = name_len.value_or(static_cast<std::uint8_t>(service.size()));
    std::memcpy(f.data() + 33, service.data(), service.size());
    return Bytes::from_vector(std::move(f));
}

struct Fixture {
    ChannelHandlerIndex index{4};
    rt::Semaphore permits{2};
    std::vector<UnservedRequest> answered;
    UnservedReplyHook hook = [this](UnservedRequest r) { answered.push_back(std::move(r)); };

    std::vector<Bytes> run(std::vector<Bytes> events, std::uint64_t sender = 42, bool throttled = false) {
        return answer_unserved_requests(std::move(events), index, sender, 0xABC, throttled, permits, hook);
    }
};

TEST(UnservedRequests, TakesOnlyWellFormedRequestsForUnservedChannels) {
    Fixture f;
    ASSERT_TRUE(f.index.add(wire::channel_hash("live.requests"), std::make_shared<NullHandler>()));
    const Bytes ordinary = Bytes::copy_from(std::string_view("an ordinary event, not a request frame"));
    const Bytes svc = request("svc", 9);
    auto left = f.run({ordinary, svc, request("live")});
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], ordinary);
    EXPECT_EQ(left[1], request("live")) << "a served service keeps its request";
    ASSERT_EQ(f.answered.size(), 1u);
    EXPECT_EQ(f.answered[0].service, "svc");
    EXPECT_EQ(f.answered[0].call_id, 9u);
    EXPECT_EQ(f.answered[0].sender, 42u);
    EXPECT_EQ(f.answered[0].origin, 0xABCu);
    EXPECT_EQ(f.permits.available_permits(), 1u) << "the answer holds its permit";

    struct Case {
        const char* what;
        Bytes event;
    };
    std::vector<std::uint8_t> bad_utf8 = {0xff, 0xfe};
    const Case kept[] = {
        {"name length 0", request("svc", 1, std::nullopt, 0)},
        {"name past the end", request("svc", 1, std::nullopt, 200, 0)},
        {"uppercase: not a channel name", request("Svc")},
        {"hash of another channel", request("svc", 1, 12345)},
        {"exactly 32 bytes", Bytes::from_vector([] {
             std::vector<std::uint8_t> v(32, 0);
             v[0] = 0x10;
             return v;
         }())},
        {"33 bytes, name length 1, no name byte", Bytes::from_vector([] {
             std::vector<std::uint8_t> v(33, 0);
             v[0] = 0x10;
             v[32] = 1;
             return v;
         }())},
        {"not UTF-8", request(std::string_view(reinterpret_cast<const char*>(bad_utf8.data()), 2))},
    };
    for (const auto& c : kept) {
        auto out = f.run({c.event});
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(out[0], c.event) << c.what;
    }
    EXPECT_EQ(f.answered.size(), 1u);
    // 34 bytes with name length 1 is examined (and answered).
    auto out = f.run({request("a", 3, std::nullopt, std::nullopt, 0)});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(f.answered.size(), 2u);
}

TEST(UnservedRequests, PermitsSenderAndThrottleBoundTheAnswers) {
    Fixture f;
    EXPECT_EQ(f.run({request("svc")}, 0).size(), 1u) << "an unnamed sender is not answered";
    EXPECT_EQ(f.run({request("svc")}, 42, true).size(), 1u) << "a throttled sender is not answered";
    EXPECT_TRUE(f.run({request("svc"), request("svc")}).empty());
    EXPECT_EQ(f.run({request("svc")}).size(), 1u) << "every permit taken: left to normal delivery";
    f.answered.clear();  // the answers end: their permits go back
    EXPECT_EQ(f.permits.available_permits(), 2u);
    EXPECT_TRUE(f.run({request("svc")}).empty());

    UnservedReplyHook none;
    std::vector<Bytes> events = {request("svc")};
    const std::uint8_t* first = events[0].data();
    auto same = answer_unserved_requests(std::move(events), f.index, 42, 0, false, f.permits, none);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].data(), first) << "without a hook nothing is taken or copied";
}

}  // namespace unserved_test
}  // namespace zor::mesh
