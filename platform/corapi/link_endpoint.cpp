#include "platform/corapi/link_socket.h"
#include "platform/corapi/text_fields.h"

namespace corapi {

bool ParseLinkEndpoint(const std::string &text, LinkEndpoint *endpoint, std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error)
            *error = "\"" + text + "\": " + why;
        return false;
    };
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return fail("expected host:port");
    std::string host = text.substr(0, colon);
    uint32_t port = 0;
    if (!ParseDecimal(text.substr(colon + 1), 0, 65535, 5, &port) || port == 0)
        return fail("the port must be a number from 1 to 65535");

    uint32_t address = 0;
    if (host == "localhost") {
        address = 0x7F000001u;
    } else {
        size_t start = 0;
        for (int part = 0; part < 4; ++part) {
            // The first three parts end at a dot, the last at the end of the host.
            size_t dot = part < 3 ? host.find('.', start) : host.size();
            if (dot == std::string::npos)
                return fail("the host must be an IPv4 address or localhost");
            uint32_t byte = 0;
            if (!ParseDecimal(host.substr(start, dot - start), 0, 255, 5, &byte) || dot - start > 3)
                return fail("the host must be an IPv4 address or localhost");
            address = (address << 8) | byte;
            start = dot + 1;
        }
    }
    if ((address >> 24) != 127)
        return fail("only loopback addresses (127.0.0.0/8) are allowed");
    endpoint->address = address;
    endpoint->port = static_cast<uint16_t>(port);
    return true;
}

} // namespace corapi
