#pragma once

#include <string>
#include <vector>

#include "base/warnings.h"

// The messages of the current warnings, oldest first.
inline std::vector<std::string> WarningTexts() {
    std::vector<std::string> texts;
    for (const VyrWarning& w : WarningHolder::GetWarnings()) {
        texts.push_back(w.message());
    }
    return texts;
}
