#pragma once

// Presets that report back to the test when they run: each named preset
// runs the recording command with its own name and a keyword (the name of
// the sequence by default), and the command hands "<preset> <keyword>" to
// the test.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "commands/Commands.h"

class PresetRecorder : public Command {
public:
    static constexpr const char* NAME = "TestRecordPreset";

    explicit PresetRecorder(std::function<void(const std::string&)> record)
        : Command(NAME, "records presets"), record(std::move(record)) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        record(args.size() == 2 ? args[0] + " " + args[1] : "?");
        return std::make_unique<Result>("");
    }

private:
    std::function<void(const std::string&)> record;
};

// Writes a presets file in which each of `names` runs the recorder with the
// preset's name and `keyword` (replaced when the preset runs).
inline bool WriteRecordingPresets(const std::string& presetsFile, const std::vector<std::string>& names,
                                  const std::string& keyword = "%SEQUENCE_NAME%") {
    Json::Value root;
    root["commands"] = Json::Value(Json::arrayValue);
    for (const std::string& name : names) {
        Json::Value entry;
        entry["name"] = name;
        entry["command"] = PresetRecorder::NAME;
        entry["args"].append(name);
        entry["args"].append(keyword);
        root["commands"].append(entry);
    }
    return SaveJsonToFile(root, presetsFile);
}
