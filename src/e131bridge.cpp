#include "e131bridge.h"

#include "base/log.h"

void Bridge_Initialize(std::map<int, std::function<bool(int)>>& /*callbacks*/) {
    LogDebug(Loggers::E131Bridge, "No bridge inputs are configured\n");
}

void Bridge_Shutdown() {}
