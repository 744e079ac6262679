// zrpc frames and bodies: golden bytes and texts, the limits, round trips of
// random values and decoders fed random and mutated input.
#include "base/endian.h"
#include "crypto/blake3.h"
#include "rpc/wire/admission.h"
#include "rpc/wire/fragment.h"
#include "rpc/wire/frame.h"
#include "rpc/wire/message.h"
#include "rpc/wire/stream_flags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zor::rpc {
namespace wire_test {

using V = std::vector<std::uint8_t>;

// A raw writer for hand-built bodies: writes what it is told, checks nothing.
struct Raw {
    V b;
    Raw& u8(std::uint8_t v) { b.push_back(v); return *this; }
    Raw& u16(std::uint16_t v) { b.push_back(v & 0xff); b.push_back(v >> 8); return *this; }
    Raw& u32(std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff); return *this; }
    Raw& u64(std::uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back((v >> (8 * i)) & 0xff); return *this; }
    Raw& str(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    Raw& fill(std::size_t n, std::uint8_t v = 'x') { b.insert(b.end(), n, v); return *this; }
    Bytes bytes() const { return Bytes::copy_from(b); }
};

V to_vec(const BytesMut& m) { return V(m.data(), m.data() + m.size()); }
V to_vec(const Bytes& m) { return V(m.begin(), m.end()); }
Bytes text(std::string_view s) { return Bytes::copy_from(s); }

TEST(RpcWire, RequestGoldenBytes) {
    RpcRequest r;
    r.service = "echo";
    r.deadline_ns = 0x0102030405060708ull;
    r.flags = 0x0040;
    r.headers = {{"a", "xy"}, {"k", ""}};
    r.body = text("hi");
    const V want = {0x04, 'e', 'c', 'h', 'o', 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x40, 0x00,
                    0x02, 0x01, 'a',  0x02, 0x00, 'x',  'y',  0x01, 'k',  0x00, 0x00,
                    0x02, 0x00, 0x00, 0x00, 'h',  'i'};
    BytesMut out;
    ASSERT_TRUE(RpcRequest::encode(r, out));
    EXPECT_EQ(to_vec(out), want);
    EXPECT_EQ(r.encoded_len(), want.size());
    auto back = RpcRequest::decode(Bytes::copy_from(want));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
}

TEST(RpcWire, ResponseGoldenBytesAndStatusCodes) {
    struct Case {
        RpcStatus status;
        std::uint16_t wire;
        RpcStatus decoded;
    };
    using K = RpcStatus::Kind;
    const Case cases[] = {
        {K::Ok, 0, K::Ok},
        {K::UnknownService, 1, K::UnknownService},
        {K::Unassigned, 2, K::Unassigned},
        {K::DeadlineExceeded, 3, K::DeadlineExceeded},
        {K::Overloaded, 4, K::Overloaded},
        {K::Cancelled, 5, K::Cancelled},
        {K::Internal, 6, K::Internal},
        {K::MalformedRequest, 7, K::MalformedRequest},
        {K::CapabilityDenied, 8, K::CapabilityDenied},
        {K::AdmissionRefused, 9, K::AdmissionRefused},
        {RpcStatus::application(10), 10, RpcStatus::application(10)},
        {RpcStatus::application(42), 42, RpcStatus::application(42)},
        {RpcStatus::application(0x8000), 0x8000, RpcStatus::application(0x8000)},
        // An application code below 10 does not survive the wire.
        {RpcStatus::application(3), 3, K::DeadlineExceeded},
    };
    for (const auto& c : cases) {
        RpcResponse r;
        r.status = c.status;
        r.headers = {{"zrpc-streaming", "end"}};
        BytesMut out;
        ASSERT_TRUE(RpcResponse::encode(r, out));
        Raw want;
        want.u16(c.wire).u8(1).u8(14).str("zrpc-streaming").u16(3).str("end").u32(0);
        EXPECT_EQ(to_vec(out), want.b) << c.wire;
        auto back = RpcResponse::decode(out.freeze());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->status, c.decoded) << c.wire;
        EXPECT_EQ(back->status.wire(), c.wire);
    }
    EXPECT_EQ(RpcStatus::from_wire(9).kind(), RpcStatus::Kind::AdmissionRefused);
    EXPECT_EQ(RpcStatus::from_wire(0x8000).kind(), RpcStatus::Kind::Application);
}

TEST(RpcWire, FrameHeaderGoldenBytes) {
    RpcFrameHeader h{16, 0, 0x1122334455667788ull, 0x0a0b0c0d0e0f1011ull, 0xa1a2a3a4a5a6a7a8ull};
    const V body = {0xee};
    Bytes f = build_rpc_frame(h, body);
    const V want = {16,   0,    0,    0,    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x11, 0x10, 0x0f, 0x0e, 0x0d,
                    0x0c, 0x0b, 0x0a, 0,    0,    0,    0,    0xa8, 0xa7, 0xa6, 0xa5, 0xa4, 0xa3, 0xa2, 0xa1, 0xee};
    EXPECT_EQ(to_vec(f), want);
    auto back = parse_rpc_frame_header(f.span());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, h);
    EXPECT_FALSE(parse_rpc_frame_header(std::span<const std::uint8_t>(want.data(), 31)));
}

// The request prefix up to the header list: service "a", deadline 0, flags 0.
Raw req_prefix() {
    Raw r;
    r.u8(1).str("a").u64(0).u16(0);
    return r;
}

TEST(RpcWire, DecoderErrorsInFieldOrder) {
    struct Case {
        const char* what;
        Raw input;
        const char* text;
    };
    const Case cases[] = {
        {"empty", Raw{}, "truncated payload at service length"},
        {"zero service length", Raw{}.u8(0).str("abc"), "truncated payload at empty service name"},
        {"short service", Raw{}.u8(5).str("ab"), "truncated payload at service bytes"},
        {"service not utf8", Raw{}.u8(1).u8(0xff), "non-utf8 string in service"},
        {"short deadline", Raw{}.u8(1).str("a").fill(7, 0), "truncated payload at deadline_ns"},
        {"short flags", Raw{}.u8(1).str("a").u64(0).u8(0), "truncated payload at flags"},
        {"no header count", req_prefix(), "truncated payload at headers count"},
        {"33 headers", req_prefix().u8(33), "length 33 exceeds limit 32 for headers"},
        {"no name length", req_prefix().u8(1), "truncated payload at header name length"},
        {"empty name", req_prefix().u8(1).u8(0).str("ab"), "truncated payload at empty header name"},
        {"65-byte name", req_prefix().u8(1).u8(65).fill(65), "length 65 exceeds limit 64 for header name"},
        {"short name", req_prefix().u8(1).u8(3).str("ab"), "truncated payload at header name bytes"},
        {"name not utf8", req_prefix().u8(1).u8(2).u8(0xc3).u8(0x28).u16(0), "non-utf8 string in header name"},
        {"no value length", req_prefix().u8(1).u8(1).str("n").u8(0), "truncated payload at header value length"},
        {"4097-byte value", req_prefix().u8(1).u8(1).str("n").u16(4097).fill(4097),
         "length 4097 exceeds limit 4096 for header value"},
        {"short value", req_prefix().u8(1).u8(1).str("n").u16(3).str("v"), "truncated payload at header value bytes"},
        {"no body length", req_prefix().u8(0).u8(1).u8(2), "truncated payload at body length"},
        // The limit is checked before the bytes that follow.
        {"body over 4 MiB", req_prefix().u8(0).u32(4194305).fill(10), "length 4194305 exceeds limit 4194304 for body"},
        {"short body", req_prefix().u8(0).u32(5).str("ab"), "truncated payload at body bytes"},
    };
    for (const auto& c : cases) {
        auto r = RpcRequest::decode(c.input.bytes());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().display(), c.text) << c.what;
    }
    const Case response_cases[] = {
        {"empty", Raw{}, "truncated payload at status"},
        {"one byte", Raw{}.u8(0), "truncated payload at status"},
        {"no header count", Raw{}.u16(0), "truncated payload at headers count"},
        {"short body", Raw{}.u16(0).u8(0).u32(1), "truncated payload at body bytes"},
    };
    for (const auto& c : response_cases) {
        auto r = RpcResponse::decode(c.input.bytes());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().display(), c.text) << c.what;
    }
}

TEST(RpcWire, ValuesNeedNotBeUtf8AndTrailingBytesAreIgnored) {
    Raw in = req_prefix();
    in.u8(1).u8(1).str("n").u16(2).u8(0xff).u8(0xfe).u32(3).str("abc").str("trailing");
    Bytes input = in.bytes();
    auto r = RpcRequest::decode(input);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.at(0).value, std::string("\xff\xfe"));
    EXPECT_EQ(r->body.view(), "abc");
    // The body is a slice of the input, not a copy.
    EXPECT_GE(r->body.data(), input.data());
    EXPECT_LE(r->body.data() + r->body.size(), input.data() + input.size());

    Raw resp;
    resp.u16(0).u8(0).u32(1).str("z").str("more");
    auto s = RpcResponse::decode(resp.bytes());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->body.view(), "z");
}

RpcRequest largest_request() {
    RpcRequest r;
    r.service = std::string(255, 's');
    for (int i = 0; i < 32; ++i) r.headers.push_back({std::string(63, 'h') + char('A' + i), std::string(4096, 'v')});
    r.body = Bytes::from_vector(V(kMaxBodyLen, 0x5a));
    return r;
}

TEST(RpcWire, LargestRequestRoundTripsAndEachFieldOverItsLimitIsRefused) {
    const RpcRequest big = largest_request();
    BytesMut out;
    ASSERT_TRUE(RpcRequest::encode(big, out));
    EXPECT_EQ(out.size(), 16 + 255 + 32 * (3 + 64 + 4096) + kMaxBodyLen);
    auto back = RpcRequest::decode(out.freeze());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, big);

    struct Case {
        const char* what;
        void (*grow)(RpcRequest&);
        RpcWireError want;
    };
    const Case cases[] = {
        {"service", [](RpcRequest& r) { r.service.push_back('s'); }, RpcWireError::too_long(256, 255, "service")},
        {"headers", [](RpcRequest& r) { r.headers.push_back({"x", ""}); }, RpcWireError::too_long(33, 32, "headers")},
        {"header name", [](RpcRequest& r) { r.headers[5].name.push_back('n'); },
         RpcWireError::too_long(65, 64, "header name")},
        {"header value", [](RpcRequest& r) { r.headers[7].value.push_back('v'); },
         RpcWireError::too_long(4097, 4096, "header value")},
        {"body", [](RpcRequest& r) { r.body = Bytes::from_vector(V(kMaxBodyLen + 1, 1)); },
         RpcWireError::too_long(kMaxBodyLen + 1, kMaxBodyLen, "body")},
    };
    for (const auto& c : cases) {
        RpcRequest r = big;
        c.grow(r);
        BytesMut buf(64);
        buf.push(0x77);
        auto enc = RpcRequest::encode(r, buf);
        ASSERT_FALSE(enc) << c.what;
        EXPECT_EQ(enc.error(), c.want) << c.what;
        EXPECT_EQ(buf.size(), 1u) << "a refused encoding writes nothing: " << c.what;
        auto bounds = check_request_wire_bounds(r);
        ASSERT_FALSE(bounds);
        EXPECT_EQ(bounds.error(), c.want);
    }
}

TEST(RpcWire, EncodersRefuseWhatNoDecoderWouldRead) {
    struct Case {
        const char* what;
        RpcRequest req;
        const char* text;
    };
    RpcRequest empty_service;
    RpcRequest bad_service;
    bad_service.service = "\xff";
    RpcRequest empty_name;
    empty_name.service = "s";
    empty_name.headers = {{"", "v"}};
    RpcRequest bad_name;
    bad_name.service = "s";
    bad_name.headers = {{"\xc3\x28", "v"}};
    const Case cases[] = {
        {"empty service", empty_service, "truncated payload at empty service name"},
        {"service not utf8", bad_service, "non-utf8 string in service"},
        {"empty header name", empty_name, "truncated payload at empty header name"},
        {"header name not utf8", bad_name, "non-utf8 string in header name"},
    };
    for (const auto& c : cases) {
        BytesMut buf;
        auto enc = RpcRequest::encode(c.req, buf);
        ASSERT_FALSE(enc) << c.what;
        EXPECT_EQ(enc.error().display(), c.text);
        EXPECT_EQ(buf.size(), 0u);
    }
    RpcResponse resp;
    resp.body = Bytes::from_vector(V(kMaxBodyLen + 1, 0));
    BytesMut buf;
    auto enc = RpcResponse::encode(resp, buf);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().display(), "length 4194305 exceeds limit 4194304 for body");
}

std::string random_string(std::mt19937_64& rng, std::size_t max_len, bool utf8, std::size_t min_len = 0) {
    const std::size_t n = min_len + rng() % (max_len - min_len + 1);
    std::string s;
    while (s.size() < n) {
        if (utf8) {
            // ASCII, or a two-byte é when it fits.
            if (s.size() + 2 <= n && rng() % 4 == 0) s += "\xc3\xa9";
            else s.push_back(static_cast<char>(0x20 + rng() % 95));
        } else {
            s.push_back(static_cast<char>(rng() & 0xff));
        }
    }
    return s;
}

RpcHeaders random_headers(std::mt19937_64& rng) {
    RpcHeaders hs(rng() % 33);
    for (auto& h : hs) {
        h.name = random_string(rng, kMaxHeaderNameLen, true, 1);
        h.value = random_string(rng, rng() % 8 == 0 ? kMaxHeaderValueLen : 40, false);
    }
    return hs;
}

Bytes random_body(std::mt19937_64& rng) {
    const std::size_t n = rng() % 16 == 0 ? rng() % (kMaxBodyLen + 1) : rng() % 300;
    V v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return Bytes::from_vector(std::move(v));
}

TEST(RpcWire, RandomRequestsAndResponsesRoundTrip) {
    std::mt19937_64 rng(20);
    for (int i = 0; i < 300; ++i) {
        RpcRequest r;
        r.service = random_string(rng, kMaxServiceLen, true, 1);
        r.deadline_ns = rng();
        r.flags = static_cast<std::uint16_t>(rng());
        r.headers = random_headers(rng);
        r.body = random_body(rng);
        BytesMut out;
        ASSERT_TRUE(RpcRequest::encode(r, out));
        ASSERT_EQ(out.size(), r.encoded_len());
        auto back = RpcRequest::decode(out.freeze());
        ASSERT_TRUE(back) << back.error().display();
        ASSERT_EQ(*back, r);

        RpcResponse s;
        s.status = RpcStatus::from_wire(static_cast<std::uint16_t>(rng()));
        s.headers = random_headers(rng);
        s.body = random_body(rng);
        BytesMut out2;
        ASSERT_TRUE(RpcResponse::encode(s, out2));
        ASSERT_EQ(out2.size(), s.encoded_len());
        auto back2 = RpcResponse::decode(out2.freeze());
        ASSERT_TRUE(back2) << back2.error().display();
        ASSERT_EQ(*back2, s);
    }
}

// Decoders take any bytes: random input and mutations of valid encodings
// either decode or fail with an error, and what decodes re-encodes to a value
// that decodes the same.
TEST(RpcWire, DecodersSurviveRandomAndMutatedInput) {
    std::mt19937_64 rng(0x2f2f);
    std::vector<V> seeds;
    for (int i = 0; i < 16; ++i) {
        RpcRequest r;
        r.service = random_string(rng, 20, true, 1);
        r.flags = static_cast<std::uint16_t>(rng());
        r.headers.resize(rng() % 4);
        for (auto& h : r.headers) h = {random_string(rng, 10, true, 1), random_string(rng, 10, false)};
        r.body = Bytes::copy_from(random_string(rng, 40, false));
        BytesMut out;
        ASSERT_TRUE(RpcRequest::encode(r, out));
        seeds.push_back(to_vec(out));
    }
    auto check = [](const V& input) {
        auto bytes = Bytes::copy_from(input);
        if (auto r = RpcRequest::decode(bytes)) {
            BytesMut out;
            ASSERT_TRUE(RpcRequest::encode(*r, out));
            auto again = RpcRequest::decode(out.freeze());
            ASSERT_TRUE(again);
            ASSERT_EQ(*again, *r);
        }
        if (auto s = RpcResponse::decode(bytes)) {
            BytesMut out;
            ASSERT_TRUE(RpcResponse::encode(*s, out));
            auto again = RpcResponse::decode(out.freeze());
            ASSERT_TRUE(again);
            ASSERT_EQ(*again, *s);
        }
        RpcReader reader(bytes);
        (void)decode_rpc_headers(reader);
        ASSERT_LE(reader.position(), input.size());
    };
    for (int i = 0; i < 20000; ++i) {
        V input;
        if (i % 3 == 0) {
            input.resize(rng() % 64);
            for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        } else {
            input = seeds[rng() % seeds.size()];
            const int edits = 1 + rng() % 4;
            for (int e = 0; e < edits && !input.empty(); ++e) {
                switch (rng() % 4) {
                    case 0: input[rng() % input.size()] = static_cast<std::uint8_t>(rng()); break;
                    case 1: input.resize(rng() % input.size()); break;
                    case 2: input.insert(input.begin() + rng() % input.size(), static_cast<std::uint8_t>(rng())); break;
                    default: input[rng() % input.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
                }
            }
        }
        check(input);
        if (HasFatalFailure()) return;
    }
}

// --- organisation request digest and admission headers ---------------------

RpcRequest sample_request() {
    RpcRequest r;
    r.service = "ledger";
    r.deadline_ns = 1'700'000'000'000'000'000ull;
    r.flags = FLAG_RPC_ACCEPTS_FRAGMENTS;
    r.headers = {{"a", "1"}, {"b", "2"}};
    r.body = text("payload");
    return r;
}

TEST(RpcWire, OrgRequestDigestCoversTheRequestWithoutAdmissionHeaders) {
    const RpcRequest base = sample_request();
    // Independent form: the encoding written out by hand, hashed with
    // BLAKE3's derive-key mode under the digest's context.
    Raw enc;
    enc.u8(6).str("ledger").u64(base.deadline_ns).u16(0x40).u8(2).u8(1).str("a").u16(1).str("1");
    enc.u8(1).str("b").u16(1).str("2").u32(7).str("payload");
    const auto want = crypto::blake3_derive_key("fda-xyv-ctj-wturfzb-u2", enc.b);
    auto d0 = org_request_digest(base);
    ASSERT_TRUE(d0);
    EXPECT_EQ(0, std::memcmp(d0->data(), want.data(), 32));

    RpcRequest with_proofs = base;
    with_proofs.headers.insert(with_proofs.headers.begin() + 1, {"zor-org-admission", "proof-1"});
    with_proofs.headers.push_back({"zor-org-admission", std::string(4096, 'p')});
    EXPECT_EQ(*org_request_digest(with_proofs), *d0);

    struct Change {
        const char* what;
        void (*apply)(RpcRequest&);
    };
    const Change changes[] = {
        {"deadline", [](RpcRequest& r) { r.deadline_ns += 1; }},
        {"flag bit", [](RpcRequest& r) { r.flags ^= 0x0004; }},
        {"header order", [](RpcRequest& r) { std::swap(r.headers[0], r.headers[1]); }},
        {"body byte", [](RpcRequest& r) { r.body = text("paylaod"); }},
        {"admission name case", [](RpcRequest& r) { r.headers.push_back({"Zor-Org-Admission", "p"}); }},
    };
    for (const auto& c : changes) {
        RpcRequest r = base;
        c.apply(r);
        auto d = org_request_digest(r);
        ASSERT_TRUE(d) << c.what;
        EXPECT_NE(*d, *d0) << c.what;
    }

    RpcRequest long_service = base;
    long_service.service = std::string(256, 'x');
    EXPECT_EQ(org_request_digest(long_service).error(), RpcWireError::too_long(256, 255, "service"));
    RpcRequest many = base;
    while (many.headers.size() < 33) many.headers.push_back({"zor-org-admission", "p"});
    EXPECT_EQ(org_request_digest(many).error(), RpcWireError::too_long(33, 32, "headers"));
}

Bytes request_frame(const RpcRequest& r, std::uint8_t kind = 16) {
    BytesMut body;
    EXPECT_TRUE(RpcRequest::encode(r, body));
    const V b = to_vec(body);
    return build_rpc_frame(RpcFrameHeader{kind, 0, 0x0102030405060708ull, 77, 0xabcdef}, b);
}

TEST(RpcWire, AdmissionHeadersAreStrippedFromFramesThatCarryThem) {
    RpcRequest mentions = sample_request();
    mentions.body = text("text zor-org-admission inside the body");
    EXPECT_FALSE(strip_admission_from_frame(request_frame(mentions)));

    RpcRequest carrying = sample_request();
    carrying.headers = {{"zor-org-admission", "p1"}, {"keep", "k"}, {"zor-org-admission", "p2"}};
    Bytes frame = request_frame(carrying);
    auto stripped = strip_admission_from_frame(frame);
    ASSERT_TRUE(stripped);
    EXPECT_EQ(0, std::memcmp(stripped->data(), frame.data(), 32));
    auto req = RpcRequest::decode(stripped->slice(32));
    ASSERT_TRUE(req);
    RpcRequest want = carrying;
    want.headers = {{"keep", "k"}};
    EXPECT_EQ(*req, want);

    // Not a REQUEST, or a body that does not decode: left as it is.
    EXPECT_FALSE(strip_admission_from_frame(request_frame(carrying, 18)));
    V broken(frame.begin(), frame.end());
    broken[32] = 0;  // empty service name
    EXPECT_FALSE(strip_admission_from_frame(Bytes::copy_from(broken)));
}

// --- fragments ---------------------------------------------------------------

RpcResponse body_response(std::size_t body_len, RpcStatus status = RpcStatus::Kind::Ok) {
    RpcResponse r;
    r.status = status;
    V v(body_len);
    for (std::size_t i = 0; i < body_len; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
    r.body = Bytes::from_vector(std::move(v));
    return r;
}

TEST(RpcWire, FragmentSizesAndEnvelopes) {
    struct Case {
        std::size_t body_len;  // no headers: L = body + 7
        std::vector<std::size_t> slices;  // empty: passed on unchanged
        std::vector<V> values;  // header values checked, by index
    };
    const Case cases[] = {
        {8065, {}, {}},
        {8066, {4096, 3977}, {{0x89, 0x1f, 0, 0, 0, 0}, {0x89, 0x1f, 0, 0, 1, 0}}},
        {10000, {4096, 4096, 1815}, {{0x17, 0x27, 0, 0, 0, 0}, {0x17, 0x27, 0, 0, 1, 0}, {0x17, 0x27, 0, 0, 2, 0}}},
        {1048569, std::vector<std::size_t>(256, 4096), {}},
    };
    for (const auto& c : cases) {
        const RpcResponse whole = body_response(c.body_len);
        std::vector<RpcResponse> out;
        fragment_response(whole, out);
        if (c.slices.empty()) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], whole);
            continue;
        }
        ASSERT_EQ(out.size(), c.slices.size()) << c.body_len;
        V joined;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto& f = out[i];
            EXPECT_EQ(f.status, RpcStatus(RpcStatus::Kind::Ok));
            ASSERT_EQ(f.headers.size(), 1u);
            EXPECT_EQ(f.headers[0].name, "zrpc-response-fragment-v1");
            ASSERT_EQ(f.headers[0].value.size(), 6u);
            EXPECT_EQ(load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(f.headers[0].value.data())),
                      c.body_len + 7);
            EXPECT_EQ(load_le<std::uint16_t>(reinterpret_cast<const std::uint8_t*>(f.headers[0].value.data()) + 4), i);
            if (i < c.values.size()) {
                EXPECT_EQ(V(f.headers[0].value.begin(), f.headers[0].value.end()), c.values[i]);
            }
            EXPECT_EQ(f.body.size(), c.slices[i]);
            joined.insert(joined.end(), f.body.begin(), f.body.end());
            // Every fragment frame fits one packet.
            EXPECT_LE(f.encoded_len() + 32, kSinglePacketLimit);
        }
        EXPECT_EQ(out.back().body.data() - out.front().body.data(), std::ptrdiff_t((out.size() - 1) * 4096))
            << "fragment bodies are slices of one buffer";
        auto back = RpcResponse::decode(Bytes::copy_from(joined));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, whole);
    }
}

TEST(RpcWire, FragmentFailures) {
    const std::string prefix = "large RPC response: ";
    const std::string suffix = "; handler may have completed; do not automatically retry";
    struct Case {
        const char* what;
        RpcResponse response;
        std::string body;  // expected failure text; empty: passed on
    };
    RpcResponse reserved = body_response(3);
    reserved.headers = {{"zrpc-response-fragment-v1", V{1, 0, 0, 0, 0, 0}.size() == 6 ? std::string(6, '\0') : ""}};
    RpcResponse case_differs = body_response(3);
    case_differs.headers = {{"ZRPC-Response-Fragment-V1", "x"}};
    RpcResponse many_headers = body_response(3);
    many_headers.headers.assign(33, RpcHeader{"h", "v"});
    const Case cases[] = {
        {"reserved header", reserved, prefix + "reserved fragment header in handler response" + suffix},
        {"over 1 MiB", body_response(1048570), prefix + "encoded response exceeds 1048576-byte limit" + suffix},
        {"over 4 MiB", body_response(kMaxBodyLen + 1), prefix + "encoded response exceeds 1048576-byte limit" + suffix},
        {"case differs", case_differs, ""},
        {"33 headers", many_headers,
         "RPC response exceeds the wire bounds (length 33 exceeds limit 32 for headers); it was not sent. The handler "
         "may have completed; do not automatically retry."},
    };
    for (const auto& c : cases) {
        std::vector<RpcResponse> out;
        fragment_response(c.response, out);
        ASSERT_EQ(out.size(), 1u) << c.what;
        if (c.body.empty()) {
            EXPECT_EQ(out[0], c.response) << c.what;
            continue;
        }
        EXPECT_EQ(out[0].status, RpcStatus(RpcStatus::Kind::Internal)) << c.what;
        EXPECT_TRUE(out[0].headers.empty());
        EXPECT_EQ(out[0].body.view(), c.body) << c.what;
    }
}

TEST(RpcWire, ErrorStatusSurvivesFragmentation) {
    RpcResponse whole = body_response(20000, RpcStatus::Kind::Internal);
    whole.headers = {{"x-trace", "abc"}};
    std::vector<RpcResponse> out;
    fragment_response(whole, out);
    ASSERT_EQ(out.size(), 5u);
    V joined;
    for (const auto& f : out) {
        EXPECT_EQ(f.status.wire(), 0);
        joined.insert(joined.end(), f.body.begin(), f.body.end());
    }
    auto back = RpcResponse::decode(Bytes::copy_from(joined));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, whole);
}

// --- flagless streaming requests ---------------------------------------------

TEST(RpcWire, FlaglessRequestsGetTheirShapesFlags) {
    RpcRequest flagless = sample_request();
    flagless.flags = 0;
    const Bytes frame = request_frame(flagless);
    struct Case {
        std::uint8_t shape;
        std::uint16_t flags;
    };
    const Case cases[] = {{1, 0x0002}, {2, 0x0010}, {3, 0x0012}};
    for (const auto& c : cases) {
        auto out = default_streaming_request_flags(InboundRpcFrame{frame, 9, 8, 7}, c.shape);
        EXPECT_EQ(out.session, 9u);
        EXPECT_EQ(out.origin, 8u);
        EXPECT_EQ(out.from, 7u);
        ASSERT_EQ(out.payload.size(), frame.size());
        EXPECT_EQ(0, std::memcmp(out.payload.data(), frame.data(), 32));
        auto req = RpcRequest::decode(out.payload.slice(32));
        ASSERT_TRUE(req);
        RpcRequest want = flagless;
        want.flags = c.flags;
        EXPECT_EQ(*req, want);
    }
    // Left byte for byte (the same buffer): unary and unknown shapes, a
    // REQUEST with a flag, a CANCEL, a body that does not decode.
    RpcRequest with_flag = flagless;
    with_flag.flags = FLAG_RPC_CLIENT_STREAMING_REQUEST;
    V broken(frame.begin(), frame.end());
    broken.resize(40);
    const Bytes broken_frame = Bytes::copy_from(broken);
    struct Same {
        Bytes payload;
        std::uint8_t shape;
    };
    const Same same[] = {{frame, 0}, {frame, 7}, {request_frame(with_flag), 1}, {request_frame(flagless, 18), 1},
                         {broken_frame, 1}};
    for (const auto& s : same) {
        auto out = default_streaming_request_flags(InboundRpcFrame{s.payload, 1, 2, 3}, s.shape);
        EXPECT_EQ(out.payload.data(), s.payload.data());
    }
}

}  // namespace wire_test
}  // namespace zor::rpc
