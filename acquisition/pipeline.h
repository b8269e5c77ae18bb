// The acquisition pipeline: the frame grabber's servers for the run, and the
// objects of one pass (camera and VIC objects, acquisition, three host
// buffers in one continuous transfer, the worker's semaphore and thread).
#pragma once

#include <cstdint>

#include "platform/corapi/corapi.h"

// Servers, held for the whole run.
extern const char *const serverName[1];
extern uint32_t boardIndex;
extern CORSERVER hHostServer;
extern CORSERVER hX64Server;

// Objects of one pass: created by SetupMode, released by TeardownMode. A
// handle is set back to 0 only after its release succeeded.
extern CORCAM hCam;
extern CORVIC hVic;
extern CORACQ hAcq;
extern CORXFER hXferAcqToHost;
extern void *workerThread; // the pass's WorkingThread

// 0 when both servers are open, else the failing status.
CORSTATUS OpenServers();
// 1 when the pass is ready, 0 on any failure (already reported).
int SetupMode(int calibrationMode);
// 1 when the transfer runs, 0 when it could not be started.
int StartAcquisition();
// 1 when the transfer was stopped (also when it had to be aborted), 0 when
// the stop failed.
int StopAcquisition();
// Status of the last release made, 0 when it succeeded or none was made.
CORSTATUS TeardownMode();
// Always 0.
CORSTATUS ReleaseServers();
