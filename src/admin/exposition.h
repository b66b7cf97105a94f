// The text exposition format that metrics scrapers read (version 0.0.4):
// for each metric family a "# HELP" and a "# TYPE" line, then one line per
// series, "name{label="value",...} number". Families are written whole, one
// after another, so that a family's series stay together as the format
// requires.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace encore {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;

class ExpositionText {
 public:
  // Starts a family; `type` is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One series of the current family (`name` may carry a suffix such as
  // "_bucket", "_sum" or "_count").
  void sample(std::string_view name, std::span<const Label> labels, uint64_t value);
  void sample(std::string_view name, std::span<const Label> labels, int64_t value);
  void sample(std::string_view name, std::span<const Label> labels, double value);

  const std::string& text() const { return text_; }

 private:
  void startSample(std::string_view name, std::span<const Label> labels);
  std::string text_;
};

// A bucket bound or a value as the format writes it: shortest form that
// reads back the same, "+Inf" for infinity.
std::string formatSampleValue(double value);

}  // namespace encore
