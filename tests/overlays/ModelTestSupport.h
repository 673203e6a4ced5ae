#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <json/json.h>

#include <string>

#include "base/json.h"

// A model configuration from JSON text; names are made unique per process so
// that tests running side by side never share a shared-memory block.
inline Json::Value ModelConfig(const std::string& text) {
    Json::Value config;
    LoadJsonFromString(text, config);
    if (config.isMember("Name")) {
        config["Name"] = config["Name"].asString() + "-" + std::to_string(getpid());
    }
    return config;
}

// Whether /dev/shm holds an object of that name (without the leading "/").
inline bool SharedObjectExists(const std::string& name) {
    struct stat info;
    return stat(("/dev/shm" + name).c_str(), &info) == 0;
}
