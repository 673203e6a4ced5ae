#pragma once

// Presets that report back to the test when they run: each named preset
// runs the recording command with its own name and the name of the
// sequence, and the command hands "<preset> <SEQUENCE_NAME>" to the test.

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

// Writes a presets file in which each of `names` runs the recorder.
inline bool WriteRecordingPresets(const std::string& presetsFile, const std::vector<std::string>& names) {
    Json::Value root;
    root["commands"] = Json::Value(Json::arrayValue);
    for (const std::string& name : names) {
        Json::Value entry;
        entry["name"] = name;
        entry["command"] = PresetRecorder::NAME;
        entry["args"].append(name);
        entry["args"].append("%SEQUENCE_NAME%");
        root["commands"].append(entry);
    }
    return SaveJsonToFile(root, presetsFile);
}
