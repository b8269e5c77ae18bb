// Small text helpers of the library's own formats: camera files, the
// failure list and the frame-link endpoint.
#pragma once

#include <cstdint>
#include <string>

namespace corapi {

// s without leading and trailing blanks and tabs.
std::string Trim(const std::string &s);

// A plain decimal number of at most maxDigits digits (no sign, no blanks)
// from low to high into *value; false for anything else.
bool ParseDecimal(const std::string &s, uint32_t low, uint32_t high, size_t maxDigits,
                  uint32_t *value);

} // namespace corapi
