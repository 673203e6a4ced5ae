/*
 * Queues warnings and presets as closures that own their text, and runs them later in one batch.
 */
#include "OutputPortNotices.h"

#include <utility>

#include "base/warnings.h"
#include "commands/Commands.h"

void OutputPortNotices::addWarning(std::string text) {
    notices.push_back([text = std::move(text)] { WarningHolder::AddWarning(text); });
}

void OutputPortNotices::removeWarning(std::string text) {
    notices.push_back([text = std::move(text)] { WarningHolder::RemoveWarning(text); });
}

void OutputPortNotices::triggerPreset(std::string name, std::map<std::string, std::string> keywords) {
    notices.push_back([name = std::move(name), keywords = std::move(keywords)] {
        CommandManager::INSTANCE.TriggerPreset(name, keywords);
    });
}

void OutputPortNotices::issue() {
    std::vector<std::function<void()>> due;
    // Emptying the member before anything runs sends a notice added during this loop to the next
    // issue(), so the list being walked never changes.
    due.swap(notices);
    for (const auto& notice : due) {
        notice();
    }
}
