#pragma once

#include <functional>
#include <map>

// The registry of physical output ports.
class OutputMonitor {
public:
    static OutputMonitor INSTANCE;

    void Initialize(std::map<int, std::function<bool(int)>>& callbacks);
    void Cleanup();

    // Power the ports up before channel data starts to flow, and down after
    // it has stopped.
    void AutoEnableOutputs() {}
    void AutoDisableOutputs() {}
};
