/*
 * Turns the text of a camera or VIC file into a CameraFile, or into a line number and a reason for
 * refusing it. LoadCameraFile reads the bytes up to a size limit and hands them to
 * ParseCameraFile, which takes the text line by line: the header first, then settings looked up in
 * a table of key rules. The set of keys seen so far serves both to refuse repeats and, at the end,
 * to find required keys that never came. Parsing stops at the first fault, and the caller's
 * CameraFile is written only when the whole text is good.
 */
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

// Both outputs are optional. The result is false in each case, so a caller can report and return
// in one statement.
bool Fail(int atLine, const std::string &why, int *line, std::string *error)
{
    if (line)
        *line = atLine;
    if (error)
        *error = why;
    return false;
}

// Each key's reading of its value: an empty text when the value is good,
// else what is wrong with it.
struct KeyRule {
    const char *key;
    std::string (*apply)(const std::string &value, CameraFile *file);
};

// A key is accepted once it has an entry here; one that must be present also has to be listed in
// MissingFromFile. The 16384 in the messages is kMaxSide written out, so the two must change
// together.
const KeyRule kKeyRules[] = {
    {"kind",
     [](const std::string &value, CameraFile *file) -> std::string {
         if (value == "camera")
             file->kind = CameraFileKind::Camera;
         else if (value == "vic")
             file->kind = CameraFileKind::Vic;
         else
             return "kind must be camera or vic";
         return "";
     }},
    {"model",
     [](const std::string &value, CameraFile *file) -> std::string {
         file->model = value;
         return "";
     }},
    {"width",
     [](const std::string &value, CameraFile *file) -> std::string {
         return ParseNumber(value, 1, kMaxSide, &file->width)
                    ? ""
                    : "width must be a whole number from 1 to 16384";
     }},
    {"height",
     [](const std::string &value, CameraFile *file) -> std::string {
         return ParseNumber(value, 1, kMaxSide, &file->height)
                    ? ""
                    : "height must be a whole number from 1 to 16384";
     }},
    {"depth",
     [](const std::string &value, CameraFile *file) -> std::string {
         return ParseNumber(value, 1, 16, &file->depth)
                    ? ""
                    : "depth must be a whole number of bits from 1 to 16";
     }},
    {"output-format",
     [](const std::string &value, CameraFile *file) -> std::string {
         if (value == "mono8")
             file->outputFormat = CORDATA_FORMAT_MONO8;
         else if (value == "mono16")
             file->outputFormat = CORDATA_FORMAT_MONO16;
         else
             return "output-format must be mono8 or mono16";
         return "";
     }},
};

// The next line from pos on, without its line end, comment and surrounding
// blanks; pos moves past it.
std::string NextLine(const std::string &text, size_t *pos)
{
    // A last line without a newline leaves pos one past the size, which ends the caller's loop.
    // For "a\nb" (size 3), pos goes from 0 to 2 and then to 4.
    size_t end = text.find('\n', *pos);
    if (end == std::string::npos)
        end = text.size();
    std::string raw = text.substr(*pos, end - *pos);
    *pos = end + 1;
    // The file is read in binary mode, so a Windows line end still has its carriage return here.
    if (!raw.empty() && raw.back() == '\r')
        raw.pop_back();
    // The cut is made wherever '#' stands, so a value cannot contain one.
    size_t hash = raw.find('#');
    if (hash != std::string::npos)
        raw.erase(hash);
    return Trim(raw);
}

// One "key = value" line into the file; an empty text, or what is wrong.
std::string ReadSetting(const std::string &content, std::set<std::string> *seen, CameraFile *file)
{
    // Only the first '=' separates, so "model = a=b" gives the value "a=b".
    size_t eq = content.find('=');
    if (eq == std::string::npos)
        return "expected \"key = value\"";
    std::string key = Trim(content.substr(0, eq));
    std::string value = Trim(content.substr(eq + 1));
    if (value.empty())
        return "key \"" + key + "\" has no value";
    if (!seen->insert(key).second)
        return "key \"" + key + "\" given twice";
    for (const KeyRule &rule : kKeyRules)
        if (key == rule.key)
            return rule.apply(value, file);
    return "unknown key \"" + key + "\"";
}

// What the file as a whole lacks; empty when nothing.
std::string MissingFromFile(const CameraFile &file, const std::set<std::string> &seen)
{
    // Presence is judged by the keys seen, not by the fields: kind has a default that would hide
    // its absence.
    for (const char *key : {"kind", "width", "height", "depth"})
        if (!seen.count(key))
            return std::string("key \"") + key + "\" missing";
    // This waits for the end of the file because the kind line may come after output-format.
    if (file.kind == CameraFileKind::Camera && seen.count("output-format"))
        return "output-format belongs in a VIC file";
    return "";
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
    for (size_t pos = 0; pos < text.size();) {
        std::string content = NextLine(text, &pos);
        // Blank and comment lines count too, so the number matches what an editor shows.
        ++number;
        if (content.empty())
            continue;
        // Blank lines and comments may precede the header, but its inner spacing must match
        // exactly.
        if (!headerSeen) {
            if (content != "tapcal-camera-file 1")
                return Fail(number, "the first line must be \"tapcal-camera-file 1\"", line, error);
            headerSeen = true;
            continue;
        }
        std::string wrong = ReadSetting(content, &seen, &result);
        if (!wrong.empty())
            return Fail(number, wrong, line, error);
    }

    if (!headerSeen)
        return Fail(0, "empty file: no \"tapcal-camera-file 1\" line", line, error);
    std::string missing = MissingFromFile(result, seen);
    if (!missing.empty())
        return Fail(0, missing, line, error);
    *file = result;
    return true;
}

// A file that cannot be opened or read gives NotFound and leaves *line untouched, so callers
// should set it beforehand.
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
    // The last, short read fails yet still delivers bytes, hence the gcount test. A file of 5000
    // bytes comes as 4096, then 904, then nothing.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
        // Testing inside the loop keeps an oversized file from being read to its end; exactly
        // 65536 bytes still pass.
        if (text.size() > kMaxCameraFileBytes) {
            if (line)
                *line = 0;
            if (error)
                *error = "file larger than 64 KiB";
            return LoadResult::Malformed;
        }
    }
    // The loop also ends on a read error, which must not pass for the end of the file, or a
    // truncated text would be parsed.
    if (in.bad()) {
        if (error)
            *error = "cannot read " + path;
        return LoadResult::NotFound;
    }
    return ParseCameraFile(text, file, line, error) ? LoadResult::Ok : LoadResult::Malformed;
}

} // namespace corapi
