#include "acquisition/status_report.h"

#include <cstdio>

std::atomic<CORSTATUS> lastStatus{0};

CORSTATUS ReportStatus(CORSTATUS status, const char *text)
{
    if (status == 0)
        return 0;

    std::printf("%s\n", text);

    // Both buffers belong to the call: the main thread and the worker may
    // report at the same time.
    char statusText[256] = {};
    CORSTATUS textResult = CorManGetStatusText(status, statusText, sizeof statusText, nullptr, 0);
    statusText[sizeof statusText - 1] = '\0';

    unsigned long module = (status >> 22) & 0x3F;
    unsigned long code = status & 0xFF;
    unsigned long info = (status >> 8) & 0xFFF;

    // The line holds at most 256 characters. A library text too long for it
    // is shortened so that the line still ends in ">\n", and the next
    // console line starts on a line of its own.
    char line[257];
    int length = std::snprintf(line, sizeof line,
                               "   Error in module 0x%lX (status = 0x%lX, info = 0x%lX)\n", module,
                               code, info);
    if (textResult == 0 && length > 0) {
        constexpr int OPEN_LENGTH = 4;  // "   <"
        constexpr int CLOSE_LENGTH = 2; // ">\n"
        int room = static_cast<int>(sizeof line) - 1 - length - OPEN_LENGTH - CLOSE_LENGTH;
        length += std::snprintf(line + length, sizeof line - static_cast<size_t>(length),
                                "   <%.*s>\n", room, statusText);
    }
    if (length > 0)
        std::fputs(line, stdout);
    return status;
}
