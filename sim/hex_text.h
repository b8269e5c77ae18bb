// Hexadecimal text as the virtual instrument reads it: the camera's command
// values (":MGA=043") and the bridges' MAC addresses ("00-0A-95-9D-68-16").
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace sim {

// The value of text made of exactly `digits` hexadecimal digits, either case.
inline std::optional<int> ParseHexDigits(std::string_view text, size_t digits)
{
    if (text.size() != digits)
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

} // namespace sim
