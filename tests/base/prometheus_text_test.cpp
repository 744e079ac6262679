#include "base/prometheus_text.h"

#include <gtest/gtest.h>

namespace zor {
namespace prometheus_text_test {

TEST(PrometheusText, LinesHaveTheExpositionShape) {
  PrometheusText t;
  t.help("x_total", "Counts \\ things\nacross lines.");
  t.type("x_total", "counter");
  t.sample("x_total", {{"channel", "a"}, {"role", "leader"}}, uint64_t{18446744073709551615u});
  t.sample("x_total", {}, "1.5");
  EXPECT_EQ(std::move(t).take(),
            "# HELP x_total Counts \\\\ things\\nacross lines.\n"
            "# TYPE x_total counter\n"
            "x_total{channel=\"a\",role=\"leader\"} 18446744073709551615\n"
            "x_total 1.5\n");
}

TEST(PrometheusText, LabelValuesEscapeOnlyWhatTheFormatDefines) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain/name", "plain/name"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      // \r is no escape of the format: a scraper would refuse the page.
      {"a\rb", "a\rb"},
      {"t\tü", "t\tü"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_prometheus_label_value(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(PrometheusText, Decimal6TrimsZerosAndThePoint) {
  struct Case {
    double in;
    std::string_view out;
  } cases[] = {
      {1.5, "1.5"},         {2.0, "2"},   {0.000003, "0.000003"}, {0.0, "0"},
      {0.0000004, "0"},     {12.3456789, "12.345679"}, {-0.0, "0"},
      {3600.000001, "3600.000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(prometheus_decimal6(c.in), c.out) << c.in;
}

}  // namespace prometheus_text_test
}  // namespace zor
