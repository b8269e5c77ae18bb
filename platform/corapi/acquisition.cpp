// The board's one acquisition: the settings the camera and VIC objects
// carry to it and back, and what it reports.
#include <cstring>

#include "platform/corapi/object_table.h"
#include "platform/corapi/operations.h"

using namespace corapi;
using namespace corapi::lib;

namespace {

// An explicit output format wins; 0 means none was given, and the depth decides. A depth of 8
// still fits one byte per sample and gives MONO8, while 10 or 12 gives MONO16.
uint32_t FormatFromSettings(const Settings &s)
{
    if (s.outputFormat != 0)
        return s.outputFormat;
    return s.depth <= 8 ? CORDATA_FORMAT_MONO8 : CORDATA_FORMAT_MONO16;
}

} // namespace

CORSTATUS CORAPI_CALL CorAcqGetHandle(CORSERVER board, uint32_t index, CORACQ *acq)
{
    // This stands before the lock because the injection check locks the table's mutex itself, and
    // that mutex is not recursive.
    INJECT(kCorAcqGetHandle);
    if (acq == nullptr)
        return MakeStatus(kModuleAcq, kNullArgument);
    std::lock_guard<std::mutex> lock(table);
    if (!IsKind(board, Kind::BoardServer))
        return MakeStatus(kModuleAcq, kInvalidHandle);
    // Each successful call makes a new Acq object under its own handle, so settings stored through
    // one handle do not show through another.
    if (index != 0) // the board has one acquisition
        return MakeStatus(kModuleAcq, kInvalidValue);
    *acq = NewHandle(Kind::Acq, std::make_shared<Acq>());
    return 0;
}

CORSTATUS CORAPI_CALL CorAcqGetPrms(CORACQ acq, CORVIC vic, CORCAM cam, uint32_t)
{
    INJECT(kCorAcqGetPrms);
    std::lock_guard<std::mutex> lock(table);
    auto a = Find<Acq>(acq, Kind::Acq);
    auto v = Find<Vic>(vic, Kind::Vic);
    auto c = Find<Cam>(cam, Kind::Cam);
    if (!a || !v || !c)
        return MakeStatus(kModuleAcq, kInvalidHandle);
    c->settings = a->settings;
    // The output format is the VIC's business, as in the files, so the camera's copy goes back to
    // 0. The valid flag is copied along, so both objects can then go to CorAcqSetPrms without a
    // file having been loaded.
    c->settings.outputFormat = 0;
    v->settings = a->settings;
    return 0;
}

// Each check comes before the first write, so a refused call leaves the acquisition as it was.
// With a 1024 x 1024 camera at 12 bits, a 640 x 480 VIC at 12 bits is accepted, and the same VIC
// at 8 bits gives kFilesDisagree.
CORSTATUS CORAPI_CALL CorAcqSetPrms(CORACQ acq, CORVIC vic, CORCAM cam, uint32_t)
{
    INJECT(kCorAcqSetPrms);
    std::lock_guard<std::mutex> lock(table);
    auto a = Find<Acq>(acq, Kind::Acq);
    auto v = Find<Vic>(vic, Kind::Vic);
    auto c = Find<Cam>(cam, Kind::Cam);
    if (!a || !v || !c)
        return MakeStatus(kModuleAcq, kInvalidHandle);
    if (!c->settings.valid || !v->settings.valid)
        return MakeStatus(kModuleAcq, kNotLoaded);
    // The board acquires a window of what the camera sends, at its depth.
    if (v->settings.depth != c->settings.depth || v->settings.width > c->settings.width ||
        v->settings.height > c->settings.height)
        return MakeStatus(kModuleAcq, kFilesDisagree);
    a->settings = v->settings;
    // A format of 0 is settled here, so the acquisition holds a definite format, which
    // CorAcqGetPrms later hands to the VIC as an explicit one.
    a->settings.outputFormat = FormatFromSettings(v->settings);
    return 0;
}

CORSTATUS CORAPI_CALL CorAcqGetPrm(CORACQ acq, uint32_t prm, void *value)
{
    INJECT(kCorAcqGetPrm);
    if (value == nullptr)
        return MakeStatus(kModuleAcq, kNullArgument);
    std::lock_guard<std::mutex> lock(table);
    auto a = Find<Acq>(acq, Kind::Acq);
    if (!a)
        return MakeStatus(kModuleAcq, kInvalidHandle);
    uint32_t v;
    switch (prm) {
    case CORACQ_PRM_SCALE_HORZ:
        v = a->settings.width;
        break;
    case CORACQ_PRM_SCALE_VERT:
        v = a->settings.height;
        break;
    case CORACQ_PRM_PIXEL_DEPTH:
        v = a->settings.depth;
        break;
    default:
        return MakeStatus(kModuleAcq, kInvalidParameter);
    }
    // The caller's memory must have room for four bytes; copying bytewise asks no alignment of it.
    std::memcpy(value, &v, sizeof v);
    return 0;
}

CORSTATUS CORAPI_CALL CorAcqRelease(CORACQ acq)
{
    INJECT(kCorAcqRelease);
    return FreeSimple(acq, Kind::Acq, kModuleAcq);
}
