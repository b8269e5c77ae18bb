#include "platform/corapi/camera_file.h"

#include <fstream>
#include <iterator>
#include <set>

#include "platform/corapi/corapi.h"
#include "platform/corapi/text_fields.h"

namespace corapi {

namespace {

bool ParseNumber(const std::string &s, uint32_t low, uint32_t high, uint32_t *value)
{
    return ParseDecimal(s, low, high, 6, value);
}

bool Fail(int atLine, const std::string &why, int *line, std::string *error)
{
    if (line)
        *line = atLine;
    if (error)
        *error = why;
    return false;
}

} // namespace

bool ParseCameraFile(const std::string &text, CameraFile *file, int *line, std::string *error)
{
    if (text.find('\0') != std::string::npos)
        return Fail(0, "the file holds a NUL byte: not a text file", line, error);

    CameraFile result;
    std::set<std::string> seen;
    bool headerSeen = false;
    int number = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string raw = text.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        size_t hash = raw.find('#');
        if (hash != std::string::npos)
            raw.erase(hash);
        std::string content = Trim(raw);
        if (content.empty())
            continue;

        if (!headerSeen) {
            if (content != "tapcal-camera-file 1")
                return Fail(number, "the first line must be \"tapcal-camera-file 1\"", line, error);
            headerSeen = true;
            continue;
        }

        size_t eq = content.find('=');
        if (eq == std::string::npos)
            return Fail(number, "expected \"key = value\"", line, error);
        std::string key = Trim(content.substr(0, eq));
        std::string value = Trim(content.substr(eq + 1));
        if (value.empty())
            return Fail(number, "key \"" + key + "\" has no value", line, error);
        if (!seen.insert(key).second)
            return Fail(number, "key \"" + key + "\" given twice", line, error);

        if (key == "kind") {
            if (value == "camera")
                result.kind = CameraFileKind::Camera;
            else if (value == "vic")
                result.kind = CameraFileKind::Vic;
            else
                return Fail(number, "kind must be camera or vic", line, error);
        } else if (key == "model") {
            result.model = value;
        } else if (key == "width" || key == "height") {
            uint32_t *target = key == "width" ? &result.width : &result.height;
            if (!ParseNumber(value, 1, kMaxSide, target))
                return Fail(number, key + " must be a whole number from 1 to 16384", line, error);
        } else if (key == "depth") {
            if (!ParseNumber(value, 1, 16, &result.depth))
                return Fail(number, "depth must be a whole number of bits from 1 to 16", line,
                            error);
        } else if (key == "output-format") {
            if (value == "mono8")
                result.outputFormat = CORDATA_FORMAT_MONO8;
            else if (value == "mono16")
                result.outputFormat = CORDATA_FORMAT_MONO16;
            else
                return Fail(number, "output-format must be mono8 or mono16", line, error);
        } else {
            return Fail(number, "unknown key \"" + key + "\"", line, error);
        }
    }

    if (!headerSeen)
        return Fail(0, "empty file: no \"tapcal-camera-file 1\" line", line, error);
    for (const char *key : {"kind", "width", "height", "depth"})
        if (!seen.count(key))
            return Fail(0, std::string("key \"") + key + "\" missing", line, error);
    if (result.kind == CameraFileKind::Camera && seen.count("output-format"))
        return Fail(0, "output-format belongs in a VIC file", line, error);

    *file = result;
    return true;
}

LoadResult LoadCameraFile(const std::string &path, CameraFile *file, int *line, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error)
            *error = "cannot open " + path;
        return LoadResult::NotFound;
    }
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxCameraFileBytes) {
            if (line)
                *line = 0;
            if (error)
                *error = "file larger than 64 KiB";
            return LoadResult::Malformed;
        }
    }
    if (in.bad()) {
        if (error)
            *error = "cannot read " + path;
        return LoadResult::NotFound;
    }
    return ParseCameraFile(text, file, line, error) ? LoadResult::Ok : LoadResult::Malformed;
}

} // namespace corapi
