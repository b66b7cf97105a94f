// Deployment data of the calibration match: the calibration text and the
// correction table from which the 12-step calibration sequence is rebuilt at
// every evaluation. The sequence itself is kept nowhere in plain form; change
// these two tables together to change it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace encore {

// 3 strings of 32 hexadecimal digits: 4 groups of 8 digits each, 12 groups in
// all, numbered across the strings in order.
extern const std::array<std::string_view, 3> calibrationData;

// One word per possible group; entry k is combined (exclusive or) with group
// k. Only the entries of existing groups (the first 12) take part.
extern const std::array<uint32_t, 64> correctionFactors;

}  // namespace encore
