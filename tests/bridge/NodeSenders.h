#pragma once

#include <unistd.h>

#include <string>

#include "base/files.h"
#include "support/RequireCapability.h"

// The independent E1.31 and Art-Net senders: node scripts over the npm
// packages sacn and dmxnet, installed in this folder's node/ (npm ci).

inline const std::string NODE_SENDERS_DIR = VYR_TEST_DIR "/bridge/node";

inline std::string NodeProgram() {
    for (const char* path : {"/usr/bin/node", "/usr/local/bin/node"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

inline bool NodeSendersInstalled() {
    return !NodeProgram().empty() && FileExists(NODE_SENDERS_DIR + "/node_modules/sacn/package.json") &&
           FileExists(NODE_SENDERS_DIR + "/node_modules/dmxnet/package.json");
}

#define REQUIRE_NODE_SENDERS()                                                                                    \
    REQUIRE_CAPABILITY(NodeSendersInstalled(), "needs node and the npm packages sacn and dmxnet in "              \
                                                   << NODE_SENDERS_DIR << " (npm ci --no-audit --no-fund there)")
