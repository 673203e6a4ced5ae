#pragma once

#include <functional>
#include <map>

// GPIO inputs that run commands.
class GPIOManager {
public:
    static GPIOManager INSTANCE;

    void Initialize(std::map<int, std::function<bool(int)>>& callbacks);
    // Polls inputs without edge events; once per main-loop pass.
    void CheckGPIOInputs();
    void Cleanup();
};
