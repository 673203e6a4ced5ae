// A daemon started in the foreground over a list of channel outputs, on an
// in-memory PocketBeagle board of its own (apart from the test process's).
// Its media folder's settings are only the sync port it needs.

#pragma once

#include <stdlib.h>

#include <string>

#include "base/json.h"
#include "support/DaemonProcess.h"
#include "support/PocketBeagleBoard.h"
#include "support/TempMediaDir.h"

class PocketBeagleDaemon {
public:
    PocketBeagleDaemon(const TempMediaDir& media, const Json::Value& channelOutputs) : daemon(media) {
        board.write("chips.json", PocketBeagleChips());
        Json::Value root;
        root["channelOutputs"] = channelOutputs;
        media.write("config/channeloutputs.json", SaveJsonToString(root));
        media.write("settings", DaemonProcess::syncPortSetting());
        const std::string ownBoard = getenv("VYR_GPIO_FAKE") ? getenv("VYR_GPIO_FAKE") : "";
        setenv("VYR_GPIO_FAKE", board.path().c_str(), 1);
        daemon.start({"-f"});
        setenv("VYR_GPIO_FAKE", ownBoard.c_str(), 1);
    }

    DaemonProcess& process() { return daemon; }

private:
    // Declared first, so that it goes after the daemon has stopped.
    TempMediaDir board;
    DaemonProcess daemon;
};
