#include "run/cal_file.h"

namespace {

const char MAC_TOKEN[] = "MACADDRESS";
const int MAC_TOKEN_LENGTH = 10;

// ASCII only, whatever the C locale says: the file's groups are plain
// letters and digits, and any other byte separates them.
bool IsLetterOrDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

char ToUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Reads the hexadecimal number at *p, with an optional 0x prefix, and
// returns its low eight bits; *p is left on the first character that is not
// part of the number. Only the low byte is kept as the digits go by, so a
// group of any length neither overflows nor saturates.
uint8_t ReadHexByte(const char *&p)
{
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigitValue(p[2]) >= 0)
        p += 2;
    unsigned value = 0;
    for (int digit; (digit = HexDigitValue(*p)) >= 0; ++p)
        value = ((value << 4) | static_cast<unsigned>(digit)) & 0xFF;
    return static_cast<uint8_t>(value);
}

} // namespace

int IsMacLine(const char *line)
{
    // The line's terminating zero differs from every letter of the token, so
    // a shorter line is rejected at its end and never read past it.
    for (int i = 0; i < MAC_TOKEN_LENGTH; ++i)
        if (ToUpper(line[i]) != MAC_TOKEN[i])
            return 0;
    return 1;
}

void ReadMacGroups(const char *line, uint8_t mac[6])
{
    const char *p = line + MAC_TOKEN_LENGTH;
    for (int group = 0; group < 6; ++group) {
        while (*p != '\0' && !IsLetterOrDigit(*p))
            ++p;
        mac[group] = ReadHexByte(p);
        if (group < 5)
            while (IsLetterOrDigit(*p))
                ++p;
    }
}

int ReadCalMacAddress(FILE *file, uint8_t mac[6])
{
    char line[CAL_LINE_SIZE];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (IsMacLine(line)) {
            ReadMacGroups(line, mac);
            return 1;
        }
    }
    return 0;
}
