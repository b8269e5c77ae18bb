/* The CANopen library TarvolenCANopen, as the program uses it: the bridge
 * scan, the connect, and expedited SDO reads and writes on the instrument's
 * CANopen network behind an Ethernet-to-CAN bridge.
 *
 * Our stand-in TarvolenCANopen.dll (this folder) implements it over CAN-ETH
 * on UDP; on the instrument's workstation the instrument maker's library
 * takes its place. tests/fakes/ has a scripted implementation.
 *
 * Calls come from one thread at a time. */
#ifndef TAPCAL_TARVOLEN_CANOPEN_H
#define TAPCAL_TARVOLEN_CANOPEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(TARVOLEN_CANOPEN_BUILDING_DLL)
#define TARVOLEN_CANOPEN_API __declspec(dllexport)
#else
#define TARVOLEN_CANOPEN_API
#endif

/* The calling convention of the four calls, written out, so that a 32-bit
 * program calls the library's 32-bit DLL as it expects. The C convention
 * unless the build defines TARVOLEN_CANOPEN_CALL (TAPCAL_CANOPEN_CALL,
 * __stdcall for a library built that way). (On 64-bit Windows there is one
 * convention and the keyword changes nothing.) */
#ifndef TARVOLEN_CANOPEN_CALL
#ifdef _WIN32
#define TARVOLEN_CANOPEN_CALL __cdecl
#else
#define TARVOLEN_CANOPEN_CALL
#endif
#endif

/* One scanned bridge: 10 bytes, no padding. */
#pragma pack(push, 1)
typedef struct BridgeRecord {
    uint32_t bridgeId;     /* identifies the bridge to CAN_Connect; not interpreted by callers */
    uint8_t macAddress[6]; /* the bridge's MAC address, first byte first */
} BridgeRecord;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BridgeRecord) == 10, "BridgeRecord is 10 bytes with no padding");
#else
_Static_assert(sizeof(BridgeRecord) == 10, "BridgeRecord is 10 bytes with no padding");
#endif

/* Scans for bridges and fills at most capacity records of list.
 * Returns the number of records filled, or -1 when the scan failed.
 * The stand-in scans the endpoints of TAPCAL_CAN_SCAN (host:port, comma-
 * separated; default 127.0.0.1:11898) for up to 300 ms; -1 also when no
 * entry of that list parses. A scan ends any session. See README.md. */
TARVOLEN_CANOPEN_API int TARVOLEN_CANOPEN_CALL CAN_EnumerateBridges(BridgeRecord *list,
                                                                    int capacity);

/* Connects to the bridge of a scanned record. Returns -1 on failure, any
 * other value when connected. The stand-in returns 0, and -1 for an id not
 * of the last scan, a refusal, or no answer within 500 ms. */
TARVOLEN_CANOPEN_API int TARVOLEN_CANOPEN_CALL CAN_Connect(uint32_t bridgeId);

/* Reads size bytes of object index/subIndex of node into data (least
 * significant byte first). Returns 1 when the value was read. *status
 * receives the library's status of the transfer.
 * Stand-in: 1 only when the node answered with exactly size bytes, else 0
 * with data untouched. Status (status may be null): 0 on success; the SDO
 * abort code when the node aborted; 0x05040000 when no answer came within
 * 500 ms; 0x06070010 for size not 1..4 or an answer of another size;
 * 0x05040001 for a segmented answer; 0x08000000 with no connected bridge,
 * node not 1..127 or data null. */
TARVOLEN_CANOPEN_API int TARVOLEN_CANOPEN_CALL CAN_SDORead(uint8_t node, uint16_t index,
                                                           uint8_t subIndex, void *data,
                                                           uint32_t size, uint32_t *status);

/* Writes the size bytes at data to object index/subIndex of node. Returns 1
 * when the node acknowledged the write, else 0. *status as for CAN_SDORead. */
TARVOLEN_CANOPEN_API int TARVOLEN_CANOPEN_CALL CAN_SDOWrite(uint8_t node, uint16_t index,
                                                            uint8_t subIndex, const void *data,
                                                            uint32_t size, uint32_t *status);

#ifdef __cplusplus
}
#endif

#endif
