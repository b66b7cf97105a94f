// What encore-upload --calibration-json prints: the calibration sequence as
// JSON, for a front end that explains it to listeners (the demo page keeps
// the output as demo/web/calibration.json). Besides each step's type and
// value it says whether the match compares the value, and which type the
// match skips, so that a page never restates those rules by hand.
#pragma once

#include <string>
#include <vector>

#include "metrics/metrics_format.h"

namespace encore {

// One step per line, so that a change of the sequence reads well in a diff:
//   {
//     "skippedType": 4,
//     "steps": [
//       {"type": 1, "value": 0, "valueCompared": false},
//       ...
//     ]
//   }
std::string calibrationJson(const std::vector<ActionRecord>& steps);

}  // namespace encore
