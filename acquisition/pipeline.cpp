#include "acquisition/pipeline.h"

#include <cstdio>

#include "acquisition/frame_ring.h"
#include "acquisition/frame_semaphore.h"
#include "acquisition/status_report.h"
#include "acquisition/worker_thread.h"
#include "camera/camera_protocol.h"
#include "camera/serial_channel.h"

namespace {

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

    if (!Succeeded(CorCamNew(hHostServer, &hCam), "CorCamNew( hHostServer, &hCam)"))
        return 0;
    if (!Succeeded(CorVicNew(hHostServer, &hVic), "CorVicNew( hHostServer, &hVic)"))
        return 0;
    if (!Succeeded(CorAcqGetHandle(hX64Server, 0, &hAcq), "CorAcqGetHandle( hX64Server, 0, &hAcq)"))
        return 0;
    if (!Succeeded(CorAcqGetPrms(hAcq, hVic, hCam, 1), "CorAcqGetPrms( hAcq, hVic, hCam, TRUE)"))
        return 0;

    // Other modes keep the acquisition's present settings.
    if (calibrationMode >= 0 && calibrationMode <= 3 && !ApplyModePreset(calibrationMode))
        return 0;

    if (!Succeeded(CorAcqSetPrms(hAcq, hVic, hCam, 1), "CorAcqSetPrms(hAcq, hVic, hCam, TRUE)"))
        return 0;
    if (!Succeeded(CorAcqGetPrm(hAcq, CORACQ_PRM_SCALE_HORZ, &imageWidth),
                   "CorAcqGetPrm( hAcq, CORACQ_PRM_SCALE_HORZ, &imageWidth)"))
        return 0;
    if (!Succeeded(CorAcqGetPrm(hAcq, CORACQ_PRM_SCALE_VERT, &imageHeight),
                   "CorAcqGetPrm( hAcq, CORACQ_PRM_SCALE_VERT, &imageHeight)"))
        return 0;
    if (!Succeeded(CorAcqGetPrm(hAcq, CORACQ_PRM_PIXEL_DEPTH, &pixelDepth),
                   "CorAcqGetPrm( hAcq, CORACQ_PRM_PIXEL_DEPTH, &pixelDepth)"))
        return 0;

    // pixelDepth is unsigned: 0 counts as at most 8.
    if (pixelDepth <= 8) {
        bytesPerPixel = 1;
        dataFormat = CORDATA_FORMAT_MONO8;
        if (!Succeeded(CorVicSetPrm(hVic, CORVIC_PRM_OUTPUT_FORMAT, CORDATA_FORMAT_MONO8),
                       "CorVicSetPrm(hVic, CORVIC_PRM_OUTPUT_FORMAT, CORDATA_FORMAT_MONO8)"))
            return 0;
    } else {
        bytesPerPixel = 2;
        dataFormat = CORDATA_FORMAT_MONO16;
        if (!Succeeded(CorVicSetPrm(hVic, CORVIC_PRM_OUTPUT_FORMAT, CORDATA_FORMAT_MONO16),
                       "CorVicSetPrm(hVic, CORVIC_PRM_OUTPUT_FORMAT, CORDATA_FORMAT_MONO16)"))
            return 0;
    }

    if (!Succeeded(CorAcqSetPrms(hAcq, hVic, hCam, 1), "CorAcqSetPrms(hAcq, hVic, hCam, TRUE)"))
        return 0;

    // Each buffer joins the transfer and has the callback registered right
    // after it, with its own record as context: the library calls back with
    // the context of the registration that followed the buffer.
    for (uint32_t i = 0; i < 3; ++i) {
        if (!Succeeded(CorBufferNew(hHostServer, static_cast<uint32_t>(imageWidth),
                                    static_cast<uint32_t>(imageHeight), dataFormat,
                                    CORBUFFER_VAL_TYPE_CONTIGUOUS, &hHostBufferMono[i]),
                       "CorBufferNew( hHostServer, imageWidth, imageHeight, dataFormat, "
                       "CORBUFFER_VAL_TYPE_CONTIGUOUS, &hHostBufferMono[i])"))
            return 0;
        if (i == 0) {
            if (!Succeeded(
                    CorXferNew(hX64Server, hAcq, hHostBufferMono[0], nullptr, &hXferAcqToHost),
                    "CorXferNew( hX64Server, hAcq, hHostBufferMono[i], NULL, "
                    "&hXferAcqToHost)"))
                return 0;
        } else {
            if (!Succeeded(CorXferAppend(hXferAcqToHost, hAcq, hHostBufferMono[i], nullptr),
                           "CorXferAppend( hXferAcqToHost, hAcq, hHostBufferMono[i], NULL)"))
                return 0;
        }
        // frameCount counts over the whole run and is left as it stands.
        bufferStatus[i].index.store(i);
        bufferStatus[i].eventValue.store(0);
        bufferStatus[i].spare.store(0);
        if (!Succeeded(CorXferRegisterCallback(hXferAcqToHost, CORXFER_VAL_EVENT_TYPE_END_OF_FRAME,
                                               XferCallback, &bufferStatus[i]),
                       "CorXferRegisterCallback( hXferAcqToHost, "
                       "CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, XferCallback, (void "
                       "*)&bufferStatus[i])"))
            return 0;
    }

    if (!Succeeded(CorXferConnect(hXferAcqToHost), "CorXferConnect(hXferAcqToHost)"))
        return 0;

    FrameSemaphoreHandle semaphore = CreateFrameSemaphore();
    if (semaphore == nullptr) {
        std::printf("Error creating semaphore\n");
        return 0;
    }
    frameSemaphore.store(semaphore);

    // Cleared before the start, so that a flag left by the previous pass's
    // worker cannot pass for this pass's.
    workerReady.store(false);
    workerThread = StartWorkerThread();
    if (workerThread == nullptr) {
        std::printf("Error creating Working Thread\n");
        return 0;
    }
    // The worker sets the flag as its first action, so this spin is short.
    while (!workerReady.load()) {
    }
    return 1;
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

    if (workerThread != nullptr) {
        // The semaphore is the worker's only wake-up: the flag first, then
        // the release, so that the woken worker finds it set.
        stopWorker.store(true);
        FrameSemaphoreHandle semaphore = frameSemaphore.load();
        if (semaphore != nullptr)
            ReleaseFrameSemaphore(semaphore);
        AwaitWorkerThread(workerThread);
        CloseWorkerThread(workerThread);
        workerThread = nullptr;
    }

    // Waits for any callback still inside its release before it closes.
    RetireFrameSemaphore();

    // The result is the status of the last release made, 0 when none was.
    CORSTATUS last = 0;
    if (hXferAcqToHost != 0) {
        Released(CorXferDisconnect(hXferAcqToHost), "CorXferDisconnect");
        Released(CorXferUnregisterCallback(hXferAcqToHost, XferCallback),
                 "CorXferUnregisterCallback");
        last = Released(CorXferFree(hXferAcqToHost), "CorXferFree");
        if (last == 0)
            hXferAcqToHost = 0;
    }
    for (CORBUFFER &buffer : hHostBufferMono) {
        if (buffer == 0)
            continue;
        last = Released(CorBufferFree(buffer), "CorBufferFree: hHostBufferMono");
        if (last == 0)
            buffer = 0;
    }
    if (hAcq != 0) {
        last = Released(CorAcqRelease(hAcq), "CorAcqRelease");
        if (last == 0)
            hAcq = 0;
    }
    if (hCam != 0) {
        last = Released(CorCamFree(hCam), "CorCamFree");
        if (last == 0)
            hCam = 0;
    }
    if (hVic != 0) {
        last = Released(CorVicFree(hVic), "CorVicFree");
        if (last == 0)
            hVic = 0;
    }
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
