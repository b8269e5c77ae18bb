/*
 * Two stateless text helpers: the parser skips no blanks, so a padded field has to be trimmed
 * before it is parsed.
 */
#include "platform/corapi/text_fields.h"

namespace corapi {

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    // Empty or all-blank input ends here; substr from npos would throw.
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool ParseDecimal(const std::string &s, uint32_t low, uint32_t high, size_t maxDigits,
                  uint32_t *value)
{
    // At most 9 digits, so the number cannot overflow 32 bits on its way.
    if (s.empty() || s.size() > maxDigits || maxDigits > 9)
        return false;
    uint32_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    // *value is written only past this check, so a rejected text leaves the caller's number
    // unchanged.
    if (n < low || n > high)
        return false;
    *value = n;
    return true;
}

} // namespace corapi
