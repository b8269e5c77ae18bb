/*
 * Answers the host queries from one scripted state and records the calls and the buffer sizes
 * passed. Each host name setter also selects the mode that ReadHostName branches on, so the last
 * one called decides. The state has no lock, so scripting and queries must not overlap between
 * threads.
 */
#include "fakes/fake_discovery_host.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "run/discovery_host.h"

namespace fake_discovery_host {
namespace {
struct State {
    // Empty means that the read fails; a set but zero-length string is read successfully with
    // length 0.
    std::optional<std::string> targetDir;
    enum class Host { Name, Raw, Fail } host = Host::Name;
    std::string hostName = "WORKSTATION";
    std::vector<char> rawHostName;
    std::vector<std::string> calls;
    uint32_t targetDirSize = 0;
    int hostNameSize = 0;
};
State &S()
{
    static State state;
    return state;
}
} // namespace

void Reset()
{
    // Assigning a fresh State brings back the member initializers, so a new field needs no line
    // here.
    S() = State{};
}

void SetTargetDir(const std::string &bytes)
{
    S().targetDir = bytes;
}

void RemoveTargetDir()
{
    S().targetDir.reset();
}

void SetHostName(const std::string &name)
{
    S().host = State::Host::Name;
    S().hostName = name;
}

void SetRawHostName(const std::vector<char> &bytes)
{
    S().host = State::Host::Raw;
    S().rawHostName = bytes;
}

void FailHostName()
{
    S().host = State::Host::Fail;
}

std::vector<std::string> Calls()
{
    return S().calls;
}

uint32_t TargetDirBufferSize()
{
    return S().targetDirSize;
}

int HostNameBufferSize()
{
    return S().hostNameSize;
}

} // namespace fake_discovery_host

using fake_discovery_host::S;

int ReadTargetDir(char *buffer, uint32_t size, uint32_t *length)
{
    S().calls.push_back("ReadTargetDir");
    S().targetDirSize = size;
    // A value of exactly size bytes fits because no terminator is written; the caller must go by
    // *length.
    if (!S().targetDir || S().targetDir->size() > size)
        return 0;
    std::memcpy(buffer, S().targetDir->data(), S().targetDir->size());
    *length = static_cast<uint32_t>(S().targetDir->size());
    return 1;
}

void StartWinsock()
{
    S().calls.push_back("StartWinsock");
}

int ReadHostName(char *buffer, int size)
{
    S().calls.push_back("ReadHostName");
    S().hostNameSize = size;
    switch (S().host) {
    case fake_discovery_host::State::Host::Fail:
        return 0;
    case fake_discovery_host::State::Host::Raw:
        // Copies the bytes as given, cut to size, and adds no terminator.
        std::memcpy(buffer, S().rawHostName.data(),
                    std::min(S().rawHostName.size(), static_cast<size_t>(size)));
        return 1;
    case fake_discovery_host::State::Host::Name:
        // The added 1 is the terminator: "WORKSTATION" has 11 characters, so it needs a size of
        // 12.
        if (S().hostName.size() + 1 > static_cast<size_t>(size))
            return 0;
        std::memcpy(buffer, S().hostName.c_str(), S().hostName.size() + 1);
        return 1;
    }
    return 0;
}
