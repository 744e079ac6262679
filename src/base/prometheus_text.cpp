#include "base/prometheus_text.h"

#include <charconv>
#include <cmath>

namespace zor {

void append_prometheus_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

std::string prometheus_decimal6(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  char buf[400];  // the largest double in fixed form is 309 digits + 7
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  if (ec != std::errc{}) return "NaN";
  std::string_view s(buf, static_cast<size_t>(end - buf));
  while (s.back() == '0') s.remove_suffix(1);
  if (s.back() == '.') s.remove_suffix(1);
  if (s == "-0") return "0";
  return std::string(s);
}

void PrometheusText::help(std::string_view family, std::string_view text) {
  out_ += "# HELP ";
  out_ += family;
  out_ += ' ';
  for (char c : text) {
    if (c == '\\') out_ += "\\\\";
    else if (c == '\n') out_ += "\\n";
    else out_ += c;
  }
  out_ += '\n';
}

void PrometheusText::type(std::string_view family, std::string_view kind) {
  out_ += "# TYPE ";
  out_ += family;
  out_ += ' ';
  out_ += kind;
  out_ += '\n';
}

void PrometheusText::sample(std::string_view family, std::initializer_list<Label> labels, std::string_view value) {
  out_ += family;
  if (labels.size() != 0) {
    out_ += '{';
    bool first = true;
    for (const auto& [name, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += name;
      out_ += "=\"";
      append_prometheus_label_value(out_, v);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void PrometheusText::sample(std::string_view family, std::initializer_list<Label> labels, uint64_t value) {
  char buf[20];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  sample(family, labels, std::string_view(buf, static_cast<size_t>(end - buf)));
}

}  // namespace zor
