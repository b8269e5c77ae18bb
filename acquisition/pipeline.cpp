#include "acquisition/pipeline.h"

#include <cstdio>

#include "acquisition/frame_ring.h"
#include "acquisition/frame_semaphore.h"
#include "acquisition/status_report.h"
#include "acquisition/worker_thread.h"
#include "camera/camera_protocol.h"
#include "camera/serial_channel.h"

namespace {

// The reset argument of CorAcqGetPrms and CorAcqSetPrms: TRUE at every call.
constexpr uint32_t ACQ_PRMS_RESET = 1;

// Stores the call's result as the latest status and reports it when it
// failed. True when the call succeeded.
bool Succeeded(CORSTATUS status, const char *text)
{
    lastStatus.store(status);
    if (status == 0)
        return true;
    ReportStatus(status, text);
    return false;
}

// The teardown's releases: reported, but lastStatus stays as the pass left it.
CORSTATUS Released(CORSTATUS status, const char *text)
{
    if (status != 0)
        ReportStatus(status, text);
    return status;
}

// ---- SetupMode's steps; each reports its own failure ----

bool CreateAcquisitionObjects()
{
    return Succeeded(CorCamNew(hHostServer, &hCam), "CorCamNew( hHostServer, &hCam)") &&
           Succeeded(CorVicNew(hHostServer, &hVic), "CorVicNew( hHostServer, &hVic)") &&
           Succeeded(CorAcqGetHandle(hX64Server, 0, &hAcq),
                     "CorAcqGetHandle( hX64Server, 0, &hAcq)") &&
           Succeeded(CorAcqGetPrms(hAcq, hVic, hCam, ACQ_PRMS_RESET),
                     "CorAcqGetPrms( hAcq, hVic, hCam, TRUE)");
}

bool ApplyMode(int calibrationMode)
{
    // Other modes keep the acquisition's present settings.
    if (calibrationMode >= 0 && calibrationMode <= 3 && !ApplyModePreset(calibrationMode))
        return false;
    return Succeeded(CorAcqSetPrms(hAcq, hVic, hCam, ACQ_PRMS_RESET),
                     "CorAcqSetPrms(hAcq, hVic, hCam, TRUE)");
}

bool ReadImageGeometry()
{
    return Succeeded(CorAcqGetPrm(hAcq, CORACQ_PRM_SCALE_HORZ, &imageWidth),
                     "CorAcqGetPrm( hAcq, CORACQ_PRM_SCALE_HORZ, &imageWidth)") &&
           Succeeded(CorAcqGetPrm(hAcq, CORACQ_PRM_SCALE_VERT, &imageHeight),
                     "CorAcqGetPrm( hAcq, CORACQ_PRM_SCALE_VERT, &imageHeight)") &&
           Succeeded(CorAcqGetPrm(hAcq, CORACQ_PRM_PIXEL_DEPTH, &pixelDepth),
                     "CorAcqGetPrm( hAcq, CORACQ_PRM_PIXEL_DEPTH, &pixelDepth)");
}

// The one place that decides the buffers' sample size, from the depth.
bool ChooseBufferFormat()
{
    // pixelDepth is unsigned: 0 counts as at most 8.
    if (pixelDepth <= 8) {
        bytesPerPixel = 1;
        dataFormat = CORDATA_FORMAT_MONO8;
        if (!Succeeded(CorVicSetPrm(hVic, CORVIC_PRM_OUTPUT_FORMAT, CORDATA_FORMAT_MONO8),
                       "CorVicSetPrm(hVic, CORVIC_PRM_OUTPUT_FORMAT, CORDATA_FORMAT_MONO8)"))
            return false;
    } else {
        bytesPerPixel = 2;
        dataFormat = CORDATA_FORMAT_MONO16;
        if (!Succeeded(CorVicSetPrm(hVic, CORVIC_PRM_OUTPUT_FORMAT, CORDATA_FORMAT_MONO16),
                       "CorVicSetPrm(hVic, CORVIC_PRM_OUTPUT_FORMAT, CORDATA_FORMAT_MONO16)"))
            return false;
    }
    return Succeeded(CorAcqSetPrms(hAcq, hVic, hCam, ACQ_PRMS_RESET),
                     "CorAcqSetPrms(hAcq, hVic, hCam, TRUE)");
}

// Buffer i joins the transfer and has the callback registered right after
// it, with its own record as context: the library calls back with the
// context of the registration that followed the buffer.
bool AddBuffer(uint32_t i)
{
    if (!Succeeded(CorBufferNew(hHostServer, static_cast<uint32_t>(imageWidth),
                                static_cast<uint32_t>(imageHeight), dataFormat,
                                CORBUFFER_VAL_TYPE_CONTIGUOUS, &hHostBufferMono[i]),
                   "CorBufferNew( hHostServer, imageWidth, imageHeight, dataFormat, "
                   "CORBUFFER_VAL_TYPE_CONTIGUOUS, &hHostBufferMono[i])"))
        return false;
    if (i == 0) {
        if (!Succeeded(CorXferNew(hX64Server, hAcq, hHostBufferMono[0], nullptr, &hXferAcqToHost),
                       "CorXferNew( hX64Server, hAcq, hHostBufferMono[i], NULL, "
                       "&hXferAcqToHost)"))
            return false;
    } else {
        if (!Succeeded(CorXferAppend(hXferAcqToHost, hAcq, hHostBufferMono[i], nullptr),
                       "CorXferAppend( hXferAcqToHost, hAcq, hHostBufferMono[i], NULL)"))
            return false;
    }
    // frameCount counts over the whole run and is left as it stands.
    bufferStatus[i].index.store(i);
    bufferStatus[i].eventValue.store(0);
    bufferStatus[i].spare.store(0);
    return Succeeded(CorXferRegisterCallback(hXferAcqToHost, CORXFER_VAL_EVENT_TYPE_END_OF_FRAME,
                                             XferCallback, &bufferStatus[i]),
                     "CorXferRegisterCallback( hXferAcqToHost, "
                     "CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, XferCallback, (void "
                     "*)&bufferStatus[i])");
}

bool MakeTransfer()
{
    for (uint32_t i = 0; i < 3; ++i)
        if (!AddBuffer(i))
            return false;
    return Succeeded(CorXferConnect(hXferAcqToHost), "CorXferConnect(hXferAcqToHost)");
}

bool MakeFrameSemaphore()
{
    FrameSemaphoreHandle semaphore = CreateFrameSemaphore();
    if (semaphore == nullptr) {
        std::printf("Error creating semaphore\n");
        return false;
    }
    frameSemaphore.store(semaphore);
    return true;
}

bool StartWorker()
{
    // Cleared before the start, so that a flag left by the previous pass's
    // worker cannot pass for this pass's.
    workerReady.store(false);
    workerThread = StartWorkerThread();
    if (workerThread == nullptr) {
        std::printf("Error creating Working Thread\n");
        return false;
    }
    // The worker sets the flag as its first action, so this spin is short.
    while (!workerReady.load()) {
    }
    return true;
}

// ---- TeardownMode's steps ----

void StopWorker()
{
    if (workerThread == nullptr)
        return;
    // The semaphore is the worker's only wake-up: the flag first, then the
    // release, so that the woken worker finds it set.
    stopWorker.store(true);
    FrameSemaphoreHandle semaphore = frameSemaphore.load();
    if (semaphore != nullptr)
        ReleaseFrameSemaphore(semaphore);
    AwaitWorkerThread(workerThread);
    CloseWorkerThread(workerThread);
    workerThread = nullptr;
}

// *last: the status of the latest release made.
void ReleaseTransfer(CORSTATUS *last)
{
    if (hXferAcqToHost == 0)
        return;
    Released(CorXferDisconnect(hXferAcqToHost), "CorXferDisconnect");
    Released(CorXferUnregisterCallback(hXferAcqToHost, XferCallback), "CorXferUnregisterCallback");
    *last = Released(CorXferFree(hXferAcqToHost), "CorXferFree");
    if (*last == 0)
        hXferAcqToHost = 0;
}

// Frees an object if there is one; its handle is cleared once it is gone.
void ReleaseObject(CORHANDLE &handle, CORSTATUS(CORAPI_CALL *release)(CORHANDLE), const char *text,
                   CORSTATUS *last)
{
    if (handle == 0)
        return;
    *last = Released(release(handle), text);
    if (*last == 0)
        handle = 0;
}

} // namespace

CORSTATUS OpenServers()
{
    CorManOpen();
    hHostServer = CorManGetLocalServer();
    CORSTATUS status = CorManGetServerByName(serverName[boardIndex], &hX64Server);
    if (!Succeeded(status, "CorManGetServerByName( serverName[ boardIndex], &hX64Server)"))
        return status;
    return 0;
}

int SetupMode(int calibrationMode)
{
    if (!OpenCameraPort())
        return 0;
    stopWorker.store(false);
    const bool ready = CreateAcquisitionObjects() && ApplyMode(calibrationMode) &&
                       ReadImageGeometry() && ChooseBufferFormat() && MakeTransfer() &&
                       MakeFrameSemaphore() && StartWorker();
    return ready ? 1 : 0;
}

int StartAcquisition()
{
    if (!Succeeded(CorXferStart(hXferAcqToHost, CORXFER_CONTINUOUS),
                   "CorXferStart(hXferAcqToHost, CORXFER_CONTINUOUS)"))
        return 0;
    return 1;
}

int StopAcquisition()
{
    if (!Succeeded(CorXferStop(hXferAcqToHost), "CorXferStop(hXferAcqToHost)"))
        return 0;
    if (!Succeeded(CorXferWait(hXferAcqToHost, 2000), "CorXferWait: Acq To Host"))
        CorXferAbort(hXferAcqToHost);
    return 1;
}

CORSTATUS TeardownMode()
{
    CloseCameraPort();
    StopWorker();
    // Waits for any callback still inside its release before it closes.
    RetireFrameSemaphore();

    // The result is the status of the last release made, 0 when none was.
    CORSTATUS last = 0;
    ReleaseTransfer(&last);
    for (CORBUFFER &buffer : hHostBufferMono)
        ReleaseObject(buffer, CorBufferFree, "CorBufferFree: hHostBufferMono", &last);
    ReleaseObject(hAcq, CorAcqRelease, "CorAcqRelease", &last);
    ReleaseObject(hCam, CorCamFree, "CorCamFree", &last);
    ReleaseObject(hVic, CorVicFree, "CorVicFree", &last);
    return last;
}

CORSTATUS ReleaseServers()
{
    if (hX64Server != 0 &&
        Released(CorManReleaseServer(hX64Server), "CorManReleaseServer: hX64Server") == 0)
        hX64Server = 0;
    if (hHostServer != 0 &&
        Released(CorManReleaseServer(hHostServer), "CorManReleaseServer: hHostServer") == 0)
        hHostServer = 0;
    return 0;
}
