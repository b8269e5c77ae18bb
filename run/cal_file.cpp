#include "run/cal_file.h"

namespace {

constexpr char MAC_TOKEN[] = "MACADDRESS";
constexpr int MAC_TOKEN_LENGTH = 10;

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

// Reads one piece of a line into line, as fgets would: up to and including
// its line end, at most CAL_LINE_SIZE - 1 characters, and no more than
// left of them; left goes down by every character read. Counted one by one
// rather than measured afterwards: a zero byte in the file (a device that
// gives nothing but zeros) would hide the characters after it from any
// string length. Returns the number of characters read: 0 at the file's end
// or the bound.
int ReadPiece(FILE *file, char line[CAL_LINE_SIZE], long &left)
{
    int length = 0;
    while (length < CAL_LINE_SIZE - 1 && left > 0) {
        int c = std::getc(file);
        if (c == EOF)
            break;
        --left;
        line[length++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    line[length] = '\0';
    return length;
}

// Whether the bound cut the piece just read, of length characters: it ends
// without a line end, the bound is used up, and the file goes on.
bool CutByTheBound(FILE *file, const char *line, int length, long left)
{
    if (left > 0 || length == 0 || line[length - 1] == '\n')
        return false;
    const int next = std::getc(file);
    if (next == EOF)
        return false;
    std::ungetc(next, file);
    return true;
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

int ReadMacGroups(const char *line, uint8_t mac[6])
{
    const char *p = line + MAC_TOKEN_LENGTH;
    int found = 0;
    for (int group = 0; group < 6; ++group) {
        while (*p != '\0' && !IsLetterOrDigit(*p))
            ++p;
        if (*p != '\0')
            ++found;
        mac[group] = ReadHexByte(p);
        if (group < 5)
            while (IsLetterOrDigit(*p))
                ++p;
    }
    return found;
}

CalMacResult ReadCalMacAddress(FILE *file, uint8_t mac[6])
{
    char line[CAL_LINE_SIZE];
    long left = CAL_READ_LIMIT;
    for (int length; (length = ReadPiece(file, line, left)) > 0;) {
        if (!IsMacLine(line))
            continue;
        // A group that the bound cuts may go on past it: it is missing, as
        // the groups after it are, so its digits are dropped.
        if (CutByTheBound(file, line, length, left))
            while (length > MAC_TOKEN_LENGTH && IsLetterOrDigit(line[length - 1]))
                line[--length] = '\0';
        return ReadMacGroups(line, mac) == 6 ? CAL_MAC_FOUND : CAL_MAC_INCOMPLETE;
    }
    return CAL_NO_MAC_LINE;
}
