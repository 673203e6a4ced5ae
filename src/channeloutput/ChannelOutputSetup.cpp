#include "channeloutput/ChannelOutputSetup.h"

#include "base/log.h"

int InitializeChannelOutputs() {
    LogDebug(Loggers::ChannelOut, "No channel output types are available yet\n");
    return 1;
}

void CloseChannelOutputs() {}
