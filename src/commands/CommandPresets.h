#pragma once

#include <map>
#include <string>
#include <vector>

#include "commands/CommandCall.h"

// Named presets: commands that events run by name. The file holds
//
//   {"commands": [
//       {"name": "MEDIA_STARTED", "command": "MQTT",
//        "args": ["show/media", "%MEDIA_NAME%"]},
//       ...
//   ]}
//
// Entries that share a name form one preset and run in file order. Not
// thread-safe: the CommandManager guards it.
class CommandPresets {
public:
    // Replaces the presets with those of `path`. A file that is missing gives
    // no presets; one that does not parse, or is not shaped as above, gives
    // none and false. A single bad entry is skipped with a log line.
    bool load(const std::string& path);
    void clear() { presets.clear(); }
    std::vector<std::string> names() const;

    // The commands of preset `name` with "%KEYWORD%" in their arguments
    // replaced; empty when there is no such preset.
    std::vector<CommandCall> commandsFor(const std::string& name,
                                         const std::map<std::string, std::string>& keywords) const;

private:
    std::map<std::string, std::vector<CommandCall>> presets;
};

// Replaces each "%KEY%" of `text` whose KEY is in `keywords`; other text,
// replaced values included, is left as it is.
std::string ReplaceKeywords(const std::string& text, const std::map<std::string, std::string>& keywords);
