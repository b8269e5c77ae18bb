// A scripted stand-in for the registry and Winsock calls of instrument
// discovery (run/discovery_host.h): the "TargetDir" value (absent, or its
// bytes), the host name (or a failed query), and a record of the calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake_discovery_host {

void Reset(); // no registry value, host name "WORKSTATION"

// The value's bytes as stored (no terminating zero is added: include one in
// the text to store one). A value longer than the reader's buffer fails to
// be read, as the registry does.
void SetTargetDir(const std::string &bytes);
void RemoveTargetDir();
// The host name that the query returns; when it does not fit the caller's
// buffer the query fails, as gethostname does.
void SetHostName(const std::string &name);
// The query returns these bytes as they are, successful, even without a
// terminating zero within the buffer.
void SetRawHostName(const std::vector<char> &bytes);
void FailHostName();

std::vector<std::string> Calls(); // "ReadTargetDir", "StartWinsock", "ReadHostName"
uint32_t TargetDirBufferSize();   // size passed to the last ReadTargetDir, 0 if none
int HostNameBufferSize();         // size passed to the last ReadHostName, 0 if none

} // namespace fake_discovery_host
