/*
 * Defines the pipeline's shared handles; 0 or nullptr means there is nothing to release.
 */
#include "acquisition/pipeline.h"

const char *const serverName[1] = {"X64-CL_Express_1"};
uint32_t boardIndex = 0;
CORSERVER hHostServer = 0;
CORSERVER hX64Server = 0;

CORCAM hCam = 0;
CORVIC hVic = 0;
CORACQ hAcq = 0;
CORXFER hXferAcqToHost = 0;
void *workerThread = nullptr;
