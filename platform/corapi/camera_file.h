// Our camera-file format (camera-files/README.md): a header line
// "tapcal-camera-file 1", then "key = value" lines; '#' starts a comment.
// A camera file (kind = camera, ".CCA") describes what the camera sends; a
// VIC file (kind = vic, ".CVI") the window and depth the board acquires.
#pragma once

#include <cstdint>
#include <string>

namespace corapi {

enum class CameraFileKind { Camera, Vic };

struct CameraFile {
    CameraFileKind kind = CameraFileKind::Camera;
    std::string model;         // optional, informational
    uint32_t width = 0;        // pixels per line, 1 to kMaxSide
    uint32_t height = 0;       // lines per frame, 1 to kMaxSide
    uint32_t depth = 0;        // bits per sample, 1 to 16
    uint32_t outputFormat = 0; // VIC only, optional: CORDATA_FORMAT_MONO8/16; 0 = from depth
};

constexpr uint32_t kMaxSide = 16384;
constexpr size_t kMaxCameraFileBytes = 64 * 1024;

// Parses the text of a file. On failure returns false, with the 1-based line
// at fault in *line (0 when the fault is the file as a whole, such as a
// missing key) and a description in *error.
bool ParseCameraFile(const std::string &text, CameraFile *file, int *line, std::string *error);

enum class LoadResult { Ok, NotFound, Malformed };
// Reads and parses a file; files larger than kMaxCameraFileBytes are malformed.
LoadResult LoadCameraFile(const std::string &path, CameraFile *file, int *line, std::string *error);

} // namespace corapi
