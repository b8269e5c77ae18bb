// Host buffers: zeroed contiguous memory of one (MONO8) or two (MONO16)
// bytes per sample, that a transfer fills.
#include <cstring>
#include <new>

#include "platform/corapi/camera_file.h"
#include "platform/corapi/object_table.h"
#include "platform/corapi/operations.h"

using namespace corapi;
using namespace corapi::lib;

// Arguments are checked before anything is allocated, and *buffer is written only on success. The
// last argument of the kInvalidValue statuses tells the cases apart: 1 for the format, 2 for the
// type, 3 for the dimensions.
CORSTATUS CORAPI_CALL CorBufferNew(CORSERVER server, uint32_t width, uint32_t height,
                                   uint32_t format, uint32_t type, CORBUFFER *buffer)
{
    INJECT(kCorBufferNew);
    if (buffer == nullptr)
        return MakeStatus(kModuleBuffer, kNullArgument);
    {
        // The lock covers only this lookup, so other operations on the table are not held up while
        // a large buffer is allocated and zeroed.
        std::lock_guard<std::mutex> lock(table);
        if (!IsKind(server, Kind::HostServer))
            return MakeStatus(kModuleBuffer, kInvalidHandle);
    }
    if (format != CORDATA_FORMAT_MONO8 && format != CORDATA_FORMAT_MONO16)
        return MakeStatus(kModuleBuffer, kInvalidValue, 1);
    if (type != CORBUFFER_VAL_TYPE_CONTIGUOUS)
        return MakeStatus(kModuleBuffer, kInvalidValue, 2);
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return MakeStatus(kModuleBuffer, kInvalidValue, 3);
    auto b = std::make_shared<Buffer>();
    b->width = width;
    b->height = height;
    b->format = format;
    // For instance 1000 x 500 samples take 500000 bytes as MONO8 and 1000000 as MONO16.
    size_t bytes = static_cast<size_t>(width) * height * (format == CORDATA_FORMAT_MONO8 ? 1 : 2);
    // The trailing () zeroes the memory, and nothrow turns a failed allocation into a null
    // pointer, reported as kNoMemory, so that no exception from it crosses the C interface.
    b->memory.reset(new (std::nothrow) uint8_t[bytes]());
    if (!b->memory)
        return MakeStatus(kModuleBuffer, kNoMemory);
    std::lock_guard<std::mutex> lock(table);
    *buffer = NewHandle(Kind::Buffer, std::move(b));
    return 0;
}

CORSTATUS CORAPI_CALL CorBufferGetPrm(CORBUFFER buffer, uint32_t prm, void *value)
{
    INJECT(kCorBufferGetPrm);
    if (value == nullptr)
        return MakeStatus(kModuleBuffer, kNullArgument);
    std::lock_guard<std::mutex> lock(table);
    auto b = Find<Buffer>(buffer, Kind::Buffer);
    if (!b)
        return MakeStatus(kModuleBuffer, kInvalidHandle);
    // The handle has been checked first, so a bad handle is reported as such even when prm is
    // unknown too.
    if (prm != CORBUFFER_PRM_ADDRESS)
        return MakeStatus(kModuleBuffer, kInvalidParameter);
    void *address = b->memory.get();
    // Copies the pointer itself, not the samples: value needs room for 4 bytes in a 32-bit program
    // and 8 in a 64-bit one, at any alignment.
    std::memcpy(value, &address, sizeof address);
    return 0;
}

// An owner handle that no longer names a transfer does not block the release; only a live one
// gives kInUse.
CORSTATUS CORAPI_CALL CorBufferFree(CORBUFFER buffer)
{
    INJECT(kCorBufferFree);
    std::lock_guard<std::mutex> lock(table);
    auto b = Find<Buffer>(buffer, Kind::Buffer);
    if (!b)
        return MakeStatus(kModuleBuffer, kInvalidHandle);
    // A transfer may still write into it: free the transfer first.
    if (b->owner != 0 && IsKind(b->owner, Kind::Xfer))
        return MakeStatus(kModuleBuffer, kInUse);
    EraseObject(buffer);
    return 0;
}
