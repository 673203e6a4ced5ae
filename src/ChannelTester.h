#pragma once

// Test patterns on the outputs.
class ChannelTester {
public:
    static ChannelTester INSTANCE;

    void RegisterCommands();
    // Non-zero while a test pattern runs.
    int Testing() const;
};
