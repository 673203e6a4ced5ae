#pragma once

#include <string>

#include "base/json.h"

// The output-file entry of an enabled recording test output for `count`
// channels from the 0-based channel `first`, recording into `recordFile`.
inline Json::Value TestOutputEntry(int first, int count, const std::string& recordFile) {
    Json::Value entry;
    entry["type"] = "TestOutput";
    entry["enabled"] = 1;
    entry["startChannel"] = first + 1;
    entry["channelCount"] = count;
    entry["recordFile"] = recordFile;
    return entry;
}
