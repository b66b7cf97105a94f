// Formats encore-upload --calibration-json; see calibration_json.h.
#include "calibration_json.h"

#include <fmt/format.h>

#include "metrics/calibration.h"

namespace encore {

// Builds the JSON as one string with a comma before each step but the first; literal braces are
// doubled because fmt reads single ones as placeholders.
std::string calibrationJson(const std::vector<ActionRecord>& steps) {
  std::string text = fmt::format("{{\n  \"skippedType\": {},\n  \"steps\": [", kCalibrationSkippedType);
  for (size_t i = 0; i < steps.size(); ++i) {
    text += fmt::format("{}\n    {{\"type\": {}, \"value\": {}, \"valueCompared\": {}}}", i == 0 ? "" : ",",
                        steps[i].Type, steps[i].Value, calibrationComparesValue(steps[i].Type));
  }
  // An empty list closes on the same line, as "steps": [].
  text += steps.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return text;
}

}  // namespace encore
