/*
 * Loads named lists of commands from a JSON file into a map and hands out copies with their
 * placeholders filled in. Loading passes each entry through ParseCommandCall and appends the
 * result under its name, so repeated names extend one list. A lookup expands the arguments of its
 * own copy through ReplaceKeywords, which leaves the stored placeholders intact for the next
 * event.
 */
#include "commands/CommandPresets.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"

bool CommandPresets::load(const std::string& path) {
    // Emptied before the first check, so a failed reload leaves no presets rather than the earlier
    // ones.
    presets.clear();
    if (!FileExists(path)) {
        LogDebug(Loggers::Command, "No command presets: %s does not exist\n", path.c_str());
        return true;
    }
    Json::Value root;
    if (!LoadJsonFromFile(path, root)) {
        LogErr(Loggers::Command, "Command presets file %s is not valid JSON; no presets are available until it is fixed\n",
               path.c_str());
        return false;
    }
    // The object test has to come first, because JsonCpp does not allow a member lookup by name on
    // an array or a text.
    if (!root.isObject() || !root["commands"].isArray()) {
        LogErr(Loggers::Command,
               "Command presets file %s needs a \"commands\" array; no presets are available until it is fixed\n",
               path.c_str());
        return false;
    }
    const Json::Value& entries = root["commands"];
    for (Json::ArrayIndex i = 0; i < entries.size(); i++) {
        const Json::Value& entry = entries[i];
        std::string error;
        CommandCall call;
        if (!entry.isObject() || !entry["name"].isString() || entry["name"].asString().empty()) {
            error = "it needs a \"name\"";
        } else {
            // The result can be ignored: ParseCommandCall sets error on each of its failures, and
            // error starts out empty for every entry.
            ParseCommandCall(entry, call, error);
        }
        if (!error.empty()) {
            LogErr(Loggers::Command, "Skipping command preset %u of %s: %s\n", i + 1, path.c_str(), error.c_str());
            continue;
        }
        presets[entry["name"].asString()].push_back(std::move(call));
    }
    LogDebug(Loggers::Command, "Loaded %zu command presets from %s\n", presets.size(), path.c_str());
    return true;
}

std::vector<std::string> CommandPresets::names() const {
    std::vector<std::string> list;
    for (const auto& entry : presets) {
        list.push_back(entry.first);
    }
    return list;
}

std::vector<CommandCall> CommandPresets::commandsFor(const std::string& name,
                                                     const std::map<std::string, std::string>& keywords) const {
    auto it = presets.find(name);
    if (it == presets.end()) {
        return {};
    }
    std::vector<CommandCall> calls = it->second;
    for (CommandCall& call : calls) {
        // Only arguments are expanded; the command name is used as stored.
        for (std::string& arg : call.args) {
            arg = ReplaceKeywords(arg, keywords);
        }
    }
    return calls;
}

std::string ReplaceKeywords(const std::string& text, const std::map<std::string, std::string>& keywords) {
    // One pass from left to right, so a value that itself holds "%KEY%" (a
    // media file may be named so) is never expanded again.
    std::string out;
    // Everything before pos is already in out. With NAME set to x and no other keyword, "5% of
    // %NAME%" first pairs the signs at 1 and 6, finds no such key, emits "5%" and goes on at 2;
    // then 6 and 11 enclose NAME, giving "5% of x".
    size_t pos = 0;
    while (pos < text.size()) {
        size_t open = text.find('%', pos);
        size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
        if (close == std::string::npos) {
            break;
        }
        out.append(text, pos, open - pos);
        auto it = keywords.find(text.substr(open + 1, close - open - 1));
        if (it != keywords.end()) {
            out += it->second;
            pos = close + 1;
        } else {
            // The closing '%' may open the next keyword.
            out += '%';
            pos = open + 1;
        }
    }
    // Copies the rest once no pair of signs is left, including a lone '%'. After a keyword at the
    // very end pos equals the text size, which appends nothing.
    out.append(text, pos, std::string::npos);
    return out;
}
