/* The frame-grabber library CORAPI, as the program uses it.
 *
 * Written from the operations, values and results that tapcal relies on. Our
 * stand-in corapi.dll (this folder) implements it against the virtual board;
 * on the instrument's workstation the grabber vendor's library takes its
 * place. tests/fakes/ has a scripted implementation for the unit tests.
 *
 * Handles are opaque 32-bit values, 0 meaning none. Every operation but
 * CorManGetLocalServer returns a status: 0 for success, anything else a
 * failure whose bits 22-27 hold the module, bits 8-19 extra information and
 * bits 0-7 the code. */
#ifndef TAPCAL_CORAPI_H
#define TAPCAL_CORAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(CORAPI_BUILDING_DLL)
#define CORAPI_API __declspec(dllexport)
#else
#define CORAPI_API
#endif

/* The calling convention of every operation and of the end-of-frame
 * callback, written out: a 32-bit program built with another default would
 * otherwise call the library's DLL with the wrong stack discipline. The C
 * convention unless the build defines CORAPI_CALL (TAPCAL_CORAPI_CALL,
 * __stdcall for a library built that way). (On 64-bit Windows there is one
 * convention and the keyword changes nothing.) */
#ifndef CORAPI_CALL
#ifdef _WIN32
#define CORAPI_CALL __cdecl
#else
#define CORAPI_CALL
#endif
#endif

typedef uint32_t CORSTATUS;
typedef uint32_t CORHANDLE;
typedef CORHANDLE CORSERVER;
typedef CORHANDLE CORCAM;
typedef CORHANDLE CORVIC;
typedef CORHANDLE CORACQ;
typedef CORHANDLE CORBUFFER;
typedef CORHANDLE CORXFER;

#define CORSTATUS_OK 0u

/* Parameter and value identifiers. */
#define CORACQ_PRM_SCALE_HORZ 0x08150004u
#define CORACQ_PRM_SCALE_VERT 0x08160004u
#define CORACQ_PRM_PIXEL_DEPTH 0x00060004u
#define CORVIC_PRM_OUTPUT_FORMAT 0x08280004u
#define CORDATA_FORMAT_MONO8 0x01010800u
#define CORDATA_FORMAT_MONO16 0x01021000u
#define CORBUFFER_VAL_TYPE_CONTIGUOUS 1u
#define CORBUFFER_PRM_ADDRESS 0x00080004u
#define CORXFER_VAL_EVENT_TYPE_END_OF_FRAME 0x00800000u
#define CORXFER_CONTINUOUS 0xFFFFFFFFu

/* End-of-frame callback: the context given at registration, the event type
 * and the library's event value for this frame. Runs on the library's own
 * thread; returns a status (0). */
typedef CORSTATUS(CORAPI_CALL *PCORCALLBACK)(void *context, uint32_t eventType,
                                             uint32_t eventValue);

/* Manager and servers. */
CORAPI_API CORSTATUS CORAPI_CALL CorManOpen(void);
CORAPI_API CORSERVER CORAPI_CALL CorManGetLocalServer(void);
CORAPI_API CORSTATUS CORAPI_CALL CorManGetServerByName(const char *name, CORSERVER *server);
CORAPI_API CORSTATUS CORAPI_CALL CorManReleaseServer(CORSERVER server);
/* Writes the description of status into text (textSize bytes, NUL-terminated)
 * and returns 0; a non-zero result means no description was written. */
CORAPI_API CORSTATUS CORAPI_CALL CorManGetStatusText(CORSTATUS status, char *text,
                                                     uint32_t textSize, char *infoText,
                                                     uint32_t infoSize);

/* Camera and VIC objects: the two camera files of a mode. */
CORAPI_API CORSTATUS CORAPI_CALL CorCamNew(CORSERVER server, CORCAM *cam);
CORAPI_API CORSTATUS CORAPI_CALL CorCamLoad(CORCAM cam, const char *path);
CORAPI_API CORSTATUS CORAPI_CALL CorCamFree(CORCAM cam);
CORAPI_API CORSTATUS CORAPI_CALL CorVicNew(CORSERVER server, CORVIC *vic);
CORAPI_API CORSTATUS CORAPI_CALL CorVicLoad(CORVIC vic, const char *path);
CORAPI_API CORSTATUS CORAPI_CALL CorVicSetPrm(CORVIC vic, uint32_t prm, uint32_t value);
CORAPI_API CORSTATUS CORAPI_CALL CorVicFree(CORVIC vic);

/* Acquisition. CorAcqGetPrm writes a 32-bit value to *value. */
CORAPI_API CORSTATUS CORAPI_CALL CorAcqGetHandle(CORSERVER board, uint32_t index, CORACQ *acq);
CORAPI_API CORSTATUS CORAPI_CALL CorAcqGetPrms(CORACQ acq, CORVIC vic, CORCAM cam, uint32_t reset);
CORAPI_API CORSTATUS CORAPI_CALL CorAcqSetPrms(CORACQ acq, CORVIC vic, CORCAM cam, uint32_t reset);
CORAPI_API CORSTATUS CORAPI_CALL CorAcqGetPrm(CORACQ acq, uint32_t prm, void *value);
CORAPI_API CORSTATUS CORAPI_CALL CorAcqRelease(CORACQ acq);

/* Host buffers. CorBufferGetPrm with CORBUFFER_PRM_ADDRESS writes the address
 * of the buffer's first sample (a pointer) to *value: height rows of width
 * samples with no gap, 1 byte per MONO8 sample, 2 (unsigned) per MONO16. */
CORAPI_API CORSTATUS CORAPI_CALL CorBufferNew(CORSERVER server, uint32_t width, uint32_t height,
                                              uint32_t format, uint32_t type, CORBUFFER *buffer);
CORAPI_API CORSTATUS CORAPI_CALL CorBufferGetPrm(CORBUFFER buffer, uint32_t prm, void *value);
CORAPI_API CORSTATUS CORAPI_CALL CorBufferFree(CORBUFFER buffer);

/* Transfer from the acquisition into host buffers. A callback registered
 * after a buffer joined the transfer is called once for every frame that
 * completes in that buffer. */
CORAPI_API CORSTATUS CORAPI_CALL CorXferNew(CORSERVER board, CORACQ acq, CORBUFFER buffer,
                                            void *reserved, CORXFER *xfer);
CORAPI_API CORSTATUS CORAPI_CALL CorXferAppend(CORXFER xfer, CORACQ acq, CORBUFFER buffer,
                                               void *reserved);
CORAPI_API CORSTATUS CORAPI_CALL CorXferRegisterCallback(CORXFER xfer, uint32_t eventType,
                                                         PCORCALLBACK callback, void *context);
CORAPI_API CORSTATUS CORAPI_CALL CorXferUnregisterCallback(CORXFER xfer, PCORCALLBACK callback);
CORAPI_API CORSTATUS CORAPI_CALL CorXferConnect(CORXFER xfer);
CORAPI_API CORSTATUS CORAPI_CALL CorXferStart(CORXFER xfer, uint32_t count);
CORAPI_API CORSTATUS CORAPI_CALL CorXferStop(CORXFER xfer);
/* Waits up to timeoutMs for a stopped transfer to end; non-zero if it has not. */
CORAPI_API CORSTATUS CORAPI_CALL CorXferWait(CORXFER xfer, uint32_t timeoutMs);
CORAPI_API CORSTATUS CORAPI_CALL CorXferAbort(CORXFER xfer);
CORAPI_API CORSTATUS CORAPI_CALL CorXferDisconnect(CORXFER xfer);
CORAPI_API CORSTATUS CORAPI_CALL CorXferFree(CORXFER xfer);

#ifdef __cplusplus
}
#endif

#endif
