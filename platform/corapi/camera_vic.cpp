// Camera and VIC objects: the settings of a camera file (the camera's
// frame, and the window of it that the board acquires).
#include <string>

#include "platform/corapi/camera_file.h"
#include "platform/corapi/link_socket.h"
#include "platform/corapi/object_table.h"
#include "platform/corapi/operations.h"

using namespace corapi;
using namespace corapi::lib;

namespace {

// The file's settings, or a status for a file that is missing, malformed or
// of the other kind.
CORSTATUS ReadSettings(const char *path, Kind kind, Module module, Settings *settings)
{
    CameraFile file;
    int line = 0;
    std::string error;
    // The result decides how far the outputs count: file is filled in only on Ok, and line has a
    // meaning only for Malformed.
    LoadResult result = LoadCameraFile(path, &file, &line, &error);
    if (result == LoadResult::NotFound)
        return MakeStatus(module, kFileNotFound);
    if (result == LoadResult::Malformed) {
        Diagnostic(std::string(path) + (line ? ":" + std::to_string(line) : "") + ": " + error);
        // The line number also travels in the status as its info, so a caller without the
        // diagnostic can still find the place.
        return MakeStatus(module, kFileMalformed, static_cast<uint32_t>(line));
    }
    CameraFileKind wanted = kind == Kind::Cam ? CameraFileKind::Camera : CameraFileKind::Vic;
    if (file.kind != wanted)
        return MakeStatus(module, kWrongFileKind);
    *settings = Settings{true, file.width, file.height, file.depth, file.outputFormat};
    return 0;
}

// Works in three steps: check the handle under the lock, read the file without it, then lock again
// and store. A failure at any step leaves the object's earlier settings in place.
CORSTATUS LoadFile(CORHANDLE handle, Kind kind, const char *path)
{
    Module module = kind == Kind::Cam ? kModuleCamera : kModuleVic;
    if (path == nullptr)
        return MakeStatus(module, kNullArgument);
    {
        // Checking first means that a bad handle is reported as such, whatever the state of the
        // file, and without reading it.
        std::lock_guard<std::mutex> lock(table);
        if (!IsKind(handle, kind))
            return MakeStatus(module, kInvalidHandle);
    }
    // No lock while the file is read: the receivers need the table meanwhile.
    Settings s;
    if (CORSTATUS status = ReadSettings(path, kind, module, &s))
        return status;
    std::lock_guard<std::mutex> lock(table);
    if (kind == Kind::Cam) {
        // The handle is looked up afresh because another thread may have freed it while the file
        // was being read.
        auto cam = Find<Cam>(handle, Kind::Cam);
        if (!cam)
            return MakeStatus(module, kInvalidHandle);
        cam->settings = s;
    } else {
        auto vic = Find<Vic>(handle, Kind::Vic);
        if (!vic)
            return MakeStatus(module, kInvalidHandle);
        // The settings are replaced as a whole, including the output format. A format set with
        // CorVicSetPrm before the load is therefore lost: load first, then set.
        vic->settings = s;
    }
    return 0;
}

} // namespace

CORSTATUS CORAPI_CALL CorCamNew(CORSERVER server, CORCAM *cam)
{
    INJECT(kCorCamNew);
    if (cam == nullptr)
        return MakeStatus(kModuleCamera, kNullArgument);
    std::lock_guard<std::mutex> lock(table);
    // Camera objects belong to the host server; a board server's handle is refused here.
    if (!IsKind(server, Kind::HostServer))
        return MakeStatus(kModuleCamera, kInvalidHandle);
    *cam = NewHandle(Kind::Cam, std::make_shared<Cam>());
    return 0;
}

CORSTATUS CORAPI_CALL CorCamLoad(CORCAM cam, const char *path)
{
    INJECT(kCorCamLoad);
    return LoadFile(cam, Kind::Cam, path);
}

// CorAcqSetPrms copies settings into the acquisition, so freeing the camera object afterwards does
// not disturb them.
CORSTATUS CORAPI_CALL CorCamFree(CORCAM cam)
{
    INJECT(kCorCamFree);
    return FreeSimple(cam, Kind::Cam, kModuleCamera);
}

CORSTATUS CORAPI_CALL CorVicNew(CORSERVER server, CORVIC *vic)
{
    INJECT(kCorVicNew);
    if (vic == nullptr)
        return MakeStatus(kModuleVic, kNullArgument);
    std::lock_guard<std::mutex> lock(table);
    if (!IsKind(server, Kind::HostServer))
        return MakeStatus(kModuleVic, kInvalidHandle);
    *vic = NewHandle(Kind::Vic, std::make_shared<Vic>());
    return 0;
}

CORSTATUS CORAPI_CALL CorVicLoad(CORVIC vic, const char *path)
{
    INJECT(kCorVicLoad);
    return LoadFile(vic, Kind::Vic, path);
}

// Changes only this object; the acquisition sees the new format at the next CorAcqSetPrms. An
// explicit format outranks the depth there, so a 12-bit VIC set to MONO8 stays MONO8.
CORSTATUS CORAPI_CALL CorVicSetPrm(CORVIC vic, uint32_t prm, uint32_t value)
{
    INJECT(kCorVicSetPrm);
    std::lock_guard<std::mutex> lock(table);
    auto v = Find<Vic>(vic, Kind::Vic);
    if (!v)
        return MakeStatus(kModuleVic, kInvalidHandle);
    if (prm != CORVIC_PRM_OUTPUT_FORMAT)
        return MakeStatus(kModuleVic, kInvalidParameter);
    if (value != CORDATA_FORMAT_MONO8 && value != CORDATA_FORMAT_MONO16)
        return MakeStatus(kModuleVic, kInvalidValue);
    // The valid flag is left alone: setting a format on a VIC that was never loaded does not make
    // it acceptable to CorAcqSetPrms.
    v->settings.outputFormat = value;
    return 0;
}

CORSTATUS CORAPI_CALL CorVicFree(CORVIC vic)
{
    INJECT(kCorVicFree);
    return FreeSimple(vic, Kind::Vic, kModuleVic);
}
