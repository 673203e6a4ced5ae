/*
 * Serves the version and branch texts fixed at build time, and splits the version into major and
 * minor numbers. The split runs once, on the first request for either number, and its result is
 * kept for later calls.
 */
#include "base/version.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "base/log.h"

// The build passes the real values, e.g. from `git describe`.
#ifndef VYR_VERSION
#define VYR_VERSION "1.0"
#endif
#ifndef VYR_BRANCH
#define VYR_BRANCH "main"
#endif

namespace {

struct VersionNumbers {
    std::string major = "0";
    std::string minor = "0";
};

// Takes the numbers from texts such as "7.2", "v7.2-15-g1a2b3c4" or "7".
VersionNumbers parseVersion(const std::string& version) {
    VersionNumbers out;
    size_t pos = 0;
    auto digitsAt = [&](size_t from) {
        size_t end = from;
        while (end < version.size() && std::isdigit((unsigned char)version[end])) {
            ++end;
        }
        // Leaves `pos` on the first character after the digits, which is where the caller looks
        // for the dot.
        pos = end;
        return version.substr(from, end - from);
    };
    size_t first = version.find_first_of("0123456789");
    if (first == std::string::npos) {
        return out;
    }
    out.major = digitsAt(first);
    if (pos < version.size() && version[pos] == '.') {
        // For "v7.2-15" the major digits start at 1 and end at 2, where the dot is, so the minor
        // number is "2". "7." and "7.x" yield no digits here and keep the default "0".
        std::string minor = digitsAt(pos + 1);
        if (!minor.empty()) {
            out.minor = minor;
        }
    }
    return out;
}

const VersionNumbers& numbers() {
    // Static storage keeps the strings alive, so the pointers handed out from them stay valid
    // after the call.
    static const VersionNumbers parsed = parseVersion(VYR_VERSION);
    return parsed;
}

}  // namespace

const char* getVyrVersion() { return VYR_VERSION; }

const char* getVyrBranch() { return VYR_BRANCH; }

const char* getVyrMajorVersion() { return numbers().major.c_str(); }

const char* getVyrMinorVersion() { return numbers().minor.c_str(); }

void printVersionInfo() {
    printf("vyrd version %s (branch %s)\n", getVyrVersion(), getVyrBranch());
}

void logVersionInfo() {
    LogInfo(Loggers::General, "vyrd version %s (branch %s)\n", getVyrVersion(), getVyrBranch());
}
