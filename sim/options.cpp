#include "sim/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

constexpr int kMaxBridges = 16;
constexpr int kFramePortOffset = 100;
constexpr double kLateAnswerSeconds = 1.5;

bool ParseInteger(const std::string &text, long long low, long long high, long long *value)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

bool ParseUnsigned64(const std::string &text, uint64_t *value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *value = v;
    return true;
}

bool ParseNumber(const std::string &text, double low, double high, double *value)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < low || v > high)
        return false;
    *value = v;
    return true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool ParseMacText(const std::string &text, std::array<uint8_t, 6> *mac)
{
    if (text.size() != 17)
        return false;
    for (int i = 0; i < 6; ++i) {
        int hi = HexDigit(text[i * 3]);
        int lo = HexDigit(text[i * 3 + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != '-'))
            return false;
        (*mac)[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

bool ApplyFault(const std::string &name, Options *o)
{
    std::string base = name;
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
        base = name.substr(0, eq);
        value = name.substr(eq + 1);
        hasValue = true;
    }
    if (base == "frames-stop") {
        long long n;
        if (!hasValue || !ParseInteger(value, 0, INT64_MAX, &n))
            return false;
        o->framesStopAfter = n;
        return true;
    }
    // A command as the camera's log shows it, e.g. ":WRPG1".
    const bool commandValue = hasValue && !value.empty() && value[0] == ':';
    if (base == "frames-stop-after-command") {
        if (!commandValue)
            return false;
        o->framesStopAfterCommand = value;
        return true;
    }
    if (base == "bridge-silent-after-command") {
        if (!commandValue)
            return false;
        o->bridgesSilentAfterCommand = value;
        return true;
    }
    if (base == "camera-silent-after-command") {
        if (!commandValue)
            return false;
        o->camera.silentAfterCommand = value;
        return true;
    }
    if (base == "camera-gone-after-page") {
        long long n;
        if (!hasValue || !ParseInteger(value, 1, 4, &n))
            return false;
        o->camera.goneAfterPage = static_cast<int>(n);
        return true;
    }
    if (base == "dark-stuck-from-page") {
        long long n;
        if (!hasValue || !ParseInteger(value, 1, 4, &n))
            return false;
        o->model.darkStuckFromPage = static_cast<int>(n);
        return true;
    }
    if (base == "late-answers") {
        double ms = kLateAnswerSeconds * 1000.0;
        if (hasValue && !ParseNumber(value, 0.0, 60000.0, &ms))
            return false;
        o->camera.answerDelay = ms / 1000.0;
        return true;
    }
    if (hasValue)
        return false;
    if (base == "silent-camera")
        o->camera.silent = true;
    else if (base == "error-camera")
        o->camera.errorAll = true;
    else if (base == "short-answers")
        o->camera.shortAnswers = true;
    else if (base == "silent-bridge")
        o->silentBridges = true;
    else if (base == "sdo-abort")
        o->sdoAbort = true;
    else if (base == "dark-stuck")
        o->model.darkStuck = true;
    else
        return false;
    return true;
}

} // namespace

std::string Usage()
{
    return "usage: tapcal-sim [options]\n"
           "  --ready FILE            write where everything listens, once it does\n"
           "  --state FILE            keep the instrument's state in FILE\n"
           "  --port-base N           first bridge on 127.0.0.1:N, frames on N+100 "
           "(default 11898; 0: free ports)\n"
           "  --seed N                noise seed (default 1)\n"
           "  --tap-mismatch PCT      tap B's response relative to tap A's (default 2)\n"
           "  --noise COUNTS          noise, standard deviation in 8-bit counts (default 0.5)\n"
           "  --frame-rate FPS        frames per second (default 100)\n"
           "  --bridges N             number of bridges, 1 to 16 (default 1)\n"
           "  --mac XX-XX-XX-XX-XX-XX the first bridge's MAC (default 00-0A-95-9D-68-16)\n"
           "  --fault NAME            silent-camera, error-camera, short-answers,\n"
           "                          late-answers[=MS], silent-bridge, sdo-abort,\n"
           "                          frames-stop=N, frames-stop-after-command=CMD,\n"
           "                          bridge-silent-after-command=CMD,\n"
           "                          camera-silent-after-command=CMD, dark-stuck,\n"
           "                          dark-stuck-from-page=N, camera-gone-after-page=N\n"
           "                          (repeatable)\n"
           "  --help                  this text\n";
}

bool ParseOptions(const std::vector<std::string> &args, Options *o, std::string *error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        if (name.rfind("--", 0) == 0) {
            if (auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                inlineValue = true;
            }
        }
        if (name == "--help" || name == "-h") {
            o->help = true;
            continue;
        }
        static const char *const withValue[] = {
            "--ready", "--state",      "--port-base", "--seed", "--tap-mismatch",
            "--noise", "--frame-rate", "--bridges",   "--mac",  "--fault"};
        bool known = false;
        for (const char *k : withValue)
            known = known || name == k;
        if (!known) {
            *error = "unknown option '" + args[i] + "'";
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                *error = "option " + name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        auto bad = [&](const std::string &expected) {
            *error = "bad value '" + value + "' for " + name + ": expected " + expected;
            return false;
        };
        long long n;
        if (name == "--ready") {
            if (value.empty())
                return bad("a file name");
            o->readyFile = value;
        } else if (name == "--state") {
            if (value.empty())
                return bad("a file name");
            o->stateFile = value;
        } else if (name == "--port-base") {
            if (!ParseInteger(value, 0, 65535 - kFramePortOffset, &n) || (n > 0 && n < 1024))
                return bad("0 or a port from 1024 to 65435");
            o->portBase = static_cast<int>(n);
        } else if (name == "--seed") {
            if (!ParseUnsigned64(value, &o->model.seed))
                return bad("an unsigned integer");
        } else if (name == "--tap-mismatch") {
            if (!ParseNumber(value, -50.0, 50.0, &o->model.tapMismatchPct))
                return bad("a percentage from -50 to 50");
        } else if (name == "--noise") {
            if (!ParseNumber(value, 0.0, 50.0, &o->model.noise))
                return bad("counts from 0 to 50");
        } else if (name == "--frame-rate") {
            if (!ParseNumber(value, 0.1, 1000.0, &o->frameRate))
                return bad("frames per second from 0.1 to 1000");
        } else if (name == "--bridges") {
            if (!ParseInteger(value, 1, kMaxBridges, &n))
                return bad("a number from 1 to 16");
            o->bridges = static_cast<int>(n);
        } else if (name == "--mac") {
            if (!ParseMacText(value, &o->mac))
                return bad("XX-XX-XX-XX-XX-XX");
        } else if (name == "--fault") {
            if (!ApplyFault(value, o))
                return bad(
                    "silent-camera, error-camera, short-answers, late-answers[=MS], "
                    "silent-bridge, sdo-abort, frames-stop=N, frames-stop-after-command=CMD, "
                    "bridge-silent-after-command=CMD, camera-silent-after-command=CMD, "
                    "dark-stuck, dark-stuck-from-page=N or camera-gone-after-page=N");
        }
    }
    // The bridges' MACs count up in the last byte; it must not wrap.
    if (o->mac[5] + o->bridges - 1 > 0xFF) {
        *error = "--mac " + MacText(o->mac) + " leaves no room for " + std::to_string(o->bridges) +
                 " bridges (the last byte would pass FF)";
        return false;
    }
    return true;
}

std::array<uint8_t, 6> BridgeMac(const std::array<uint8_t, 6> &first, int k)
{
    std::array<uint8_t, 6> mac = first;
    mac[5] = static_cast<uint8_t>(mac[5] + k);
    return mac;
}

std::string MacText(const std::array<uint8_t, 6> &mac)
{
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return buf;
}

} // namespace sim
