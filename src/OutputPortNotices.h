#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

// User warnings and presets that the port registry finds while it holds its
// lock. They are noted there and issued once the lock is released, in the
// order they were found, so that a preset that switches the outputs does not
// wait on the lock it was found under.
class OutputPortNotices {
public:
    void addWarning(std::string text);
    void removeWarning(std::string text);
    void triggerPreset(std::string name, std::map<std::string, std::string> keywords = {});

    // Issues every notice, oldest first, and forgets them.
    void issue();

private:
    std::vector<std::function<void()>> notices;
};
