// Fuzz target for the CAL-file reader: any file content, read as the program
// reads it, must give a result without reading outside its buffers; and the
// line functions must stay within any line they are given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "run/cal_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0) {
        FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "r");
        if (file != nullptr) {
            uint8_t mac[6];
            ReadCalMacAddress(file, mac);
            std::fclose(file);
        }
    }

    // The input as one line in a buffer of exactly its size.
    std::unique_ptr<char[]> line(new char[size + 1]);
    std::memcpy(line.get(), data, size);
    line[size] = '\0';
    if (IsMacLine(line.get())) {
        uint8_t mac[6];
        ReadMacGroups(line.get(), mac);
    } else if (std::strlen(line.get()) >= 10 && std::strncmp(line.get(), "MACADDRESS", 10) == 0) {
        std::abort(); // the token in upper case is always a MAC line
    }
    return 0;
}
