// Hexadecimal text as the virtual instrument reads and writes it: the
// camera's register values (":MGA=043") and the bridges' MAC addresses
// ("00-0A-95-9D-68-16"), on its command line, in the ready file and in the
// bridges' answers alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// XX-XX-XX-XX-XX-XX, either case. *mac is left as it was when text is not
// one.
inline bool ParseMac(std::string_view text, std::array<uint8_t, 6> *mac)
{
    if (text.size() != 17)
        return false;
    std::array<uint8_t, 6> parsed{};
    for (size_t i = 0; i < 6; ++i) {
        std::optional<int> byte = ParseHexDigits(text.substr(3 * i, 2), 2);
        if (!byte || (i < 5 && text[3 * i + 2] != '-'))
            return false;
        parsed[i] = static_cast<uint8_t>(*byte);
    }
    *mac = parsed;
    return true;
}

// "00-0A-95-9D-68-16": upper case, hyphens between the bytes.
inline std::string FormatMac(const std::array<uint8_t, 6> &mac)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < mac.size(); ++i) {
        if (i)
            text += '-';
        text += kDigits[mac[i] >> 4];
        text += kDigits[mac[i] & 0xF];
    }
    return text;
}

} // namespace sim
