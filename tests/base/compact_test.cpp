#include "base/compact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "base/hex.h"

namespace zor {
namespace compact_test {

using Kind = CompactError::Kind;

std::vector<uint8_t> unhex(std::string_view h) { return hex_decode(h).value(); }

template <class F>
std::string encode_hex(F&& f) {
  std::vector<uint8_t> out;
  CompactWriter w(out);
  f(w);
  return hex_encode(out);
}

TEST(Compact, VarintsAreMinimalLeb128) {
  struct Case {
    uint64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {16'383, "ff7f"},
      {16'384, "808001"},
      {65'535, "ffff03"},
      {UINT32_MAX, "ffffffff0f"},
      {UINT64_MAX, "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_hex([&](CompactWriter& w) { w.write_u64(c.v); }), c.hex);
    EXPECT_EQ(varint_size(c.v), std::string_view(c.hex).size() / 2);
    auto bytes = unhex(c.hex);
    CompactReader r(bytes);
    EXPECT_EQ(r.read_u64().value(), c.v);
    EXPECT_TRUE(r.finish());
  }
}

// Width limits: a u16 takes at most 3 bytes with the third at most 3, a u32
// at most 5 with the fifth at most 15, a u64 at most 10 with the tenth at
// most 1. Longer non-minimal forms within the limit are accepted.
TEST(Compact, VarintWidthLimits) {
  struct Case {
    int bits;
    const char* hex;
    std::optional<uint64_t> value;  // nullopt: error
    Kind error;
  } cases[] = {
      {16, "ffff03", 65'535, {}},
      {16, "ffff04", {}, Kind::VarintOverflow},
      {16, "808000", 0, {}},  // non-minimal zero
      {16, "80808000", {}, Kind::VarintOverflow},
      {16, "80", {}, Kind::UnexpectedEnd},
      {16, "", {}, Kind::UnexpectedEnd},
      {32, "ffffffff0f", UINT32_MAX, {}},
      {32, "ffffffff10", {}, Kind::VarintOverflow},
      {32, "8080808000", 0, {}},
      {32, "808080808000", {}, Kind::VarintOverflow},
      {32, "ffff", {}, Kind::UnexpectedEnd},
      {64, "ffffffffffffffffff01", UINT64_MAX, {}},
      {64, "ffffffffffffffffff02", {}, Kind::VarintOverflow},
      {64, "80808080808080808000", 0, {}},
      {64, "8080808080808080808000", {}, Kind::VarintOverflow},
      {64, "8080808080808080808080", {}, Kind::VarintOverflow},
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.hex);
    CompactReader r(bytes);
    auto widen = [](auto res) -> Result<uint64_t, CompactError> {
      if (!res) return Err(res.error());
      return *res;
    };
    auto got = c.bits == 16 ? widen(r.read_u16()) : c.bits == 32 ? widen(r.read_u32()) : r.read_u64();
    if (c.value) {
      ASSERT_TRUE(got) << c.bits << " " << c.hex << " " << got.error().display();
      EXPECT_EQ(*got, *c.value) << c.hex;
      EXPECT_TRUE(r.finish()) << c.hex;
    } else {
      ASSERT_FALSE(got) << c.bits << " " << c.hex;
      EXPECT_EQ(got.error().kind, c.error) << c.bits << " " << c.hex;
    }
  }
}

TEST(Compact, SignedIntegersUseZigzag) {
  EXPECT_EQ(encode_hex([](CompactWriter& w) {
              w.write_i32(0);
              w.write_i32(-1);
              w.write_i32(1);
              w.write_i32(-2);
              w.write_i16(-32'768);
              w.write_i8(-1);
            }),
            "00010203ffff03ff");
  std::vector<uint8_t> buf;
  CompactWriter w(buf);
  w.write_i64(INT64_MIN);
  w.write_i64(INT64_MAX);
  w.write_i32(INT32_MIN);
  w.write_i16(INT16_MAX);
  CompactReader r(buf);
  EXPECT_EQ(r.read_i64().value(), INT64_MIN);
  EXPECT_EQ(r.read_i64().value(), INT64_MAX);
  EXPECT_EQ(r.read_i32().value(), INT32_MIN);
  EXPECT_EQ(r.read_i16().value(), INT16_MAX);
  EXPECT_TRUE(r.finish());
}

TEST(Compact, FloatsAreLittleEndianIeee) {
  EXPECT_EQ(encode_hex([](CompactWriter& w) {
              w.write_f32(1.0f);
              w.write_f64(-2.5);
            }),
            "0000803f00000000000004c0");
  std::vector<uint8_t> buf;
  CompactWriter w(buf);
  w.write_f32(std::numeric_limits<float>::quiet_NaN());
  w.write_f64(std::numeric_limits<double>::infinity());
  w.write_f32(0.1f);
  CompactReader r(buf);
  EXPECT_TRUE(std::isnan(r.read_f32().value()));
  EXPECT_EQ(r.read_f64().value(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.read_f32().value(), 0.1f);
  EXPECT_EQ(CompactReader(std::span<const uint8_t>(buf.data(), 3)).read_f32().error().kind, Kind::UnexpectedEnd);
}

TEST(Compact, BoolAndOptionBytesAreStrict) {
  struct Case {
    uint8_t byte;
    bool ok;
  } cases[] = {{0, true}, {1, true}, {2, false}, {0x80, false}, {0xff, false}};
  for (const auto& c : cases) {
    const uint8_t b[1] = {c.byte};
    auto v = CompactReader(b).read_bool();
    auto o = CompactReader(b).read_option_tag();
    EXPECT_EQ(v.has_value(), c.ok);
    EXPECT_EQ(o.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.byte == 1);
      EXPECT_EQ(*o, c.byte == 1);
    } else {
      EXPECT_EQ(v.error().display(), "invalid bool byte " + std::to_string(c.byte));
      EXPECT_EQ(o.error().display(), "invalid option tag " + std::to_string(c.byte));
    }
  }
}

TEST(Compact, StringsAndBytes) {
  EXPECT_EQ(encode_hex([](CompactWriter& w) {
              w.write_str("h\xC3\xA9");
              w.write_bytes(std::vector<uint8_t>{0xde, 0xad});
              w.write_str("");
            }),
            "0368c3a902dead00");
  auto ok = unhex("0368c3a902dead00");
  CompactReader r(ok);
  EXPECT_EQ(r.read_str().value(), "h\xC3\xA9");
  EXPECT_EQ(hex_encode(r.read_bytes().value()), "dead");
  EXPECT_EQ(r.read_string().value(), "");
  EXPECT_TRUE(r.finish());

  struct Case {
    const char* hex;
    Kind error;
  } cases[] = {
      {"02c328", Kind::InvalidUtf8},
      {"03eda080", Kind::InvalidUtf8},  // surrogate
      {"0561", Kind::UnexpectedEnd},
      {"ffffffffffffffffff01", Kind::UnexpectedEnd},  // huge length, nothing allocated
      {"", Kind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.hex);
    auto got = CompactReader(bytes).read_str();
    ASSERT_FALSE(got) << c.hex;
    EXPECT_EQ(got.error().kind, c.error) << c.hex;
  }
}

TEST(Compact, SharedBytesAreZeroCopySlices) {
  std::vector<uint8_t> buf;
  CompactWriter w(buf);
  w.write_u8(7);
  w.write_bytes(std::vector<uint8_t>{1, 2, 3});
  Bytes whole = Bytes::from_vector(std::move(buf));

  CompactReader r(whole);
  EXPECT_EQ(r.read_u8().value(), 7);
  Bytes got = r.read_bytes_shared().value();
  EXPECT_EQ(got.data(), whole.data() + 2);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_GE(whole.use_count(), 2);

  // A reader over a plain span copies instead.
  CompactReader plain(whole.span());
  ASSERT_TRUE(plain.read_u8());
  Bytes copied = plain.read_bytes_shared().value();
  EXPECT_EQ(copied, got);
  EXPECT_NE(copied.data(), got.data());
}

TEST(Compact, FixedArraysRawAndPrefixed) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> buf;
  CompactWriter w(buf);
  w.write_raw(key);
  w.write_bytes(key);
  ASSERT_EQ(buf.size(), 32u + 1 + 32);
  EXPECT_EQ(buf[32], 0x20);

  CompactReader r(buf);
  EXPECT_EQ(r.read_array<32>().value(), key);
  EXPECT_EQ(r.read_array_prefixed<32>().value(), key);
  EXPECT_TRUE(r.finish());

  auto short_len = unhex("1f");
  EXPECT_EQ(CompactReader(short_len).read_array_prefixed<32>().error().display(), "invalid length 31, expected 32");
  auto cut = unhex("20000102");
  EXPECT_EQ(CompactReader(cut).read_array_prefixed<32>().error().kind, Kind::UnexpectedEnd);
}

TEST(Compact, Durations) {
  EXPECT_EQ(encode_hex([](CompactWriter& w) { w.write_duration(Duration{300, 5}); }), "ac0205");
  struct Case {
    const char* hex;
    std::optional<Duration> want;
  } cases[] = {
      {"ac0205", Duration{300, 5}},
      {"0180dea0cb05", Duration{2, 500'000'000}},  // 1 s + 1.5e9 ns carries
      {"ffffffffffffffffff01ff93ebdc03", Duration::max()},
      {"ffffffffffffffffff018094ebdc03", std::nullopt},  // u64::MAX s + 1e9 ns
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.hex);
    auto got = CompactReader(bytes).read_duration();
    if (c.want) {
      ASSERT_TRUE(got) << c.hex;
      EXPECT_EQ(*got, *c.want) << c.hex;
    } else {
      ASSERT_FALSE(got) << c.hex;
      EXPECT_EQ(got.error().display(), "duration overflow");
    }
  }
}

TEST(Compact, FinishRequiresFullConsumption) {
  auto bytes = unhex("0102");
  CompactReader r(bytes);
  ASSERT_TRUE(r.read_u8());
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.finish().error().display(), "trailing bytes");
  ASSERT_TRUE(r.read_u8());
  EXPECT_TRUE(r.finish());
  EXPECT_TRUE(r.at_end());
}

TEST(Compact, ErrorTexts) {
  struct Case {
    CompactError e;
    const char* text;
  } cases[] = {
      {CompactError::of(Kind::UnexpectedEnd), "unexpected end of input"},
      {CompactError::of(Kind::VarintOverflow), "varint overflow"},
      {CompactError::of(Kind::InvalidBool, 9), "invalid bool byte 9"},
      {CompactError::of(Kind::InvalidOptionTag, 2), "invalid option tag 2"},
      {CompactError::of(Kind::InvalidUtf8), "invalid utf-8"},
      {CompactError::of(Kind::TrailingBytes), "trailing bytes"},
      {CompactError::unknown_variant(3), "unknown variant 3"},
      {CompactError::of(Kind::LengthMismatch, 4, 32), "invalid length 4, expected 32"},
      {CompactError::of(Kind::DurationOverflow), "duration overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(Compact, ListCountsAreBoundedByTheInput) {
  static_assert(prealloc_count<uint64_t>(UINT64_MAX) == 131'072);
  static_assert(prealloc_count<uint8_t>(10) == 10);
  static_assert(prealloc_count<uint8_t>(uint64_t{1} << 40) == (1u << 20));

  // A count far beyond the input is refused before any element is read or
  // any room reserved.
  auto huge = unhex("ffffffffffffffffff010102");
  int calls = 0;
  auto got = CompactReader(huge).read_list([&](CompactReader& r) {
    ++calls;
    return r.read_u8();
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::UnexpectedEnd);
  EXPECT_EQ(calls, 0);

  // A count within the input but with elements missing is cut short.
  auto cut = unhex("03ff7f");  // 3 varints claimed, one and a half present
  auto partial = CompactReader(cut).read_list([](CompactReader& r) { return r.read_u32(); });
  EXPECT_EQ(partial.error().kind, Kind::UnexpectedEnd);
}

// A record shaped like the ones later subsystems define: an enumeration, an
// optional field, a list, a string map, with its own error type wrapping the
// codec's.
struct RecordError {
  std::string text;
  RecordError(CompactError e) : text(e.display()) {}  // NOLINT: implicit on purpose
  explicit RecordError(std::string t) : text(std::move(t)) {}
};

struct Record {
  enum class State : uint32_t { Idle = 0, Held = 1 };
  uint64_t id = 0;
  State state = State::Idle;
  uint64_t holder = 0;  // Held only
  std::optional<uint32_t> ttl;
  std::vector<uint16_t> units;
  std::map<std::string, std::string> labels;
  float load = 0;

  void encode(CompactWriter& w) const {
    w.write_u64(id);
    w.write_tag(static_cast<uint32_t>(state));
    if (state == State::Held) w.write_u64(holder);
    w.write_option(ttl, [](CompactWriter& w, uint32_t v) { w.write_u32(v); });
    w.write_list(units, [](CompactWriter& w, uint16_t u) { w.write_u16(u); });
    w.write_list(labels, [](CompactWriter& w, const auto& kv) {
      w.write_str(kv.first);
      w.write_str(kv.second);
    });
    w.write_f32(load);
  }

  static Result<Record, RecordError> decode(std::span<const uint8_t> bytes) {
    CompactReader r(bytes);
    Record out;
    out.id = ZOR_TRY(r.read_u64());
    const uint32_t tag = ZOR_TRY(r.read_tag());
    switch (tag) {
      case 0: out.state = State::Idle; break;
      case 1:
        out.state = State::Held;
        out.holder = ZOR_TRY(r.read_u64());
        break;
      default: return Err(RecordError(CompactError::unknown_variant(tag)));
    }
    out.ttl = ZOR_TRY(r.read_option([](CompactReader& r) { return r.read_u32(); }));
    out.units = ZOR_TRY(r.read_list([](CompactReader& r) { return r.read_u16(); }));
    ZOR_TRY(r.read_each([&](CompactReader& r) -> Result<void, RecordError> {
      auto k = ZOR_TRY(r.read_string());
      auto v = ZOR_TRY(r.read_string());
      if (!out.labels.emplace(std::move(k), std::move(v)).second) return Err(RecordError("duplicate label"));
      return {};
    }));
    out.load = ZOR_TRY(r.read_f32());
    ZOR_TRY(r.finish());
    return out;
  }

  friend bool operator==(const Record&, const Record&) = default;
};

TEST(Compact, RecordRoundTripAndEveryTruncationFails) {
  Record rec;
  rec.id = 300;
  rec.state = Record::State::Held;
  rec.holder = 7;
  rec.ttl = 60;
  rec.units = {1, 65'535};
  rec.labels = {{"region", "eu"}};
  rec.load = 0.5f;

  BytesMut buf;
  CompactWriter w(buf);
  rec.encode(w);
  Bytes bytes = buf.freeze();
  EXPECT_EQ(hex_encode(bytes.span()),
            "ac02"        // id
            "01" "07"     // Held, holder
            "01" "3c"     // ttl present, 60
            "02" "01" "ffff03"                  // units
            "01" "06726567696f6e" "02" "6575"   // labels
            "0000003f");  // load
  EXPECT_EQ(Record::decode(bytes.span()).value(), rec);

  for (size_t n = 0; n < bytes.size(); ++n) {
    auto got = Record::decode(bytes.span().first(n));
    ASSERT_FALSE(got) << n;
    EXPECT_EQ(got.error().text, "unexpected end of input") << n;
  }

  auto extra = std::vector<uint8_t>(bytes.begin(), bytes.end());
  extra.push_back(0);
  EXPECT_EQ(Record::decode(extra).error().text, "trailing bytes");

  auto bad_tag = std::vector<uint8_t>(bytes.begin(), bytes.end());
  bad_tag[2] = 2;
  EXPECT_EQ(Record::decode(bad_tag).error().text, "unknown variant 2");

  Record idle;
  idle.id = 1;
  std::vector<uint8_t> plain;
  CompactWriter pw(plain);
  idle.encode(pw);
  EXPECT_EQ(hex_encode(plain), "0100000000" "00000000");
  EXPECT_EQ(Record::decode(plain).value(), idle);
}

}  // namespace compact_test
}  // namespace zor
