/*
 * Builds a metrics page by appending to one string. A family call writes the two header lines, and
 * each sample call after it adds one line: startSample writes the name and labels, then the
 * overload for the value's type adds the number.
 */
#include "admin/exposition.h"

#include <fmt/format.h>

#include <cmath>

namespace encore {
namespace {

// Help text escapes the backslash and the line feed; label values also the
// double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string formatSampleValue(double value) {
  // Left to fmt, these would come out as "nan" and "inf", which is not the format's spelling.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

void ExpositionText::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void ExpositionText::startSample(std::string_view name, std::span<const Label> labels) {
  text_ += name;
  // Without labels the braces are left out; both paths end in the space that must precede the
  // number, as in name{code="200"} 5.
  if (labels.empty()) {
    text_ += ' ';
    return;
  }
  text_ += '{';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) text_ += ',';
    text_ += labels[i].first;
    text_ += "=\"";
    appendEscaped(text_, labels[i].second, true);
    text_ += '"';
  }
  text_ += "} ";
}

void ExpositionText::sample(std::string_view name, std::span<const Label> labels, uint64_t value) {
  startSample(name, labels);
  // Integers are printed directly, since a double cannot hold every count above 2^53.
  text_ += std::to_string(value);
  text_ += '\n';
}

void ExpositionText::sample(std::string_view name, std::span<const Label> labels, int64_t value) {
  startSample(name, labels);
  text_ += std::to_string(value);
  text_ += '\n';
}

void ExpositionText::sample(std::string_view name, std::span<const Label> labels, double value) {
  startSample(name, labels);
  text_ += formatSampleValue(value);
  text_ += '\n';
}

}  // namespace encore
