// Prometheus text exposition (format 0.0.4): the one writer and the one
// label escaper of the system. Every metrics page is built through it, so
// the line shapes and the escaping rules live here only.
//
//   # HELP <family> <help>\n
//   # TYPE <family> <gauge|counter|...>\n
//   <family>{<label>="<value>",...} <number>\n
//
// Label values escape backslash, double quote and line feed (\\ \" \n), the
// only escapes the format defines; a scraper refuses a page with any other
// escape, so every other byte (carriage return included) is copied as it
// is. Help texts escape backslash and line feed. Family and label names are
// the caller's constants and are written unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zor {

// Appends `value` escaped as a label value (without the quotes).
void append_prometheus_label_value(std::string& out, std::string_view value);

// `value` with six digits after the point, then trailing zeros removed, and
// the point too when nothing is left after it: 1.5, 2, 0.000003, 0.
std::string prometheus_decimal6(double value);

class PrometheusText {
 public:
  using Label = std::pair<std::string_view, std::string_view>;

  explicit PrometheusText(size_t reserve = 2048) { out_.reserve(reserve); }

  void help(std::string_view family, std::string_view text);
  // `kind` is "gauge", "counter", ...
  void type(std::string_view family, std::string_view kind);
  // One sample line; `value` is already in the exposition's number form.
  void sample(std::string_view family, std::initializer_list<Label> labels, std::string_view value);
  void sample(std::string_view family, std::initializer_list<Label> labels, uint64_t value);

  const std::string& text() const noexcept { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace zor
