#pragma once

#include <string>

#include "base/settings.h"

// A command-line override for the life of a scope. Overrides are process-wide,
// so a test that leaves one behind changes the tests after it; this one is
// removed again however the scope is left.
class ScopedSetting {
public:
    ScopedSetting(std::string key, const std::string& value) : key(std::move(key)) { SetSetting(this->key, value); }
    ScopedSetting(std::string key, int value) : ScopedSetting(std::move(key), std::to_string(value)) {}
    ~ScopedSetting() { ClearSetting(key); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::string key;
};
