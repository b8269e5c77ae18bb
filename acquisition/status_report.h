// Status of the latest frame-grabber call, and the report of a failed call.
#pragma once

#include <atomic>

#include "platform/corapi/corapi.h"

// The status of the most recent call made by OpenServers, SetupMode,
// StartAcquisition, StopAcquisition or WorkingThread. Written by the main
// thread and by the worker, hence atomic.
extern std::atomic<CORSTATUS> lastStatus;

// Prints the call's text and the decoded status (module, code, info and the
// library's description when it has one). Prints nothing for status 0.
// Returns status.
CORSTATUS ReportStatus(CORSTATUS status, const char *text);
