/*
 * Keeps a mutex-guarded map from name to command, plus the presets, and turns a name with text
 * arguments into a result. A JSON request is parsed into a call and a preset is expanded into a
 * list of calls; both end in the same by-name run(), which turns a missing command, a standard
 * exception or a null result into an ErrorResult. The lock covers just the map and the presets:
 * commands are run, described and, when the manager holds the last reference, deleted outside it,
 * so they may call the manager themselves.
 */
#include "commands/Commands.h"

#include <algorithm>
#include <exception>

#include "base/files.h"
#include "base/log.h"
#include "base/timers.h"

// ---- Command::CommandArg ----

Command::CommandArg::CommandArg(std::string name, std::string type, std::string description, bool optional) :
    name(std::move(name)), type(std::move(type)), description(std::move(description)), optional(optional) {}

Command::CommandArg& Command::CommandArg::setContentListUrl(std::string url) {
    contentListUrl = std::move(url);
    return *this;
}

Command::CommandArg& Command::CommandArg::setContentList(std::vector<std::string> contents) {
    contentList = std::move(contents);
    return *this;
}

Command::CommandArg& Command::CommandArg::setRange(int minimum, int maximum) {
    min = minimum;
    max = maximum;
    return *this;
}

Command::CommandArg& Command::CommandArg::setDefaultValue(std::string value) {
    defaultValue = std::move(value);
    return *this;
}

Command::CommandArg& Command::CommandArg::setAdjustable(std::string valueUrl) {
    adjustable = true;
    adjustableGetValueUrl = std::move(valueUrl);
    return *this;
}

Json::Value Command::CommandArg::toJson() const {
    Json::Value arg;
    arg["name"] = name;
    arg["type"] = type;
    arg["description"] = description;
    arg["optional"] = optional;
    if (!contentListUrl.empty()) {
        arg["contentListUrl"] = contentListUrl;
    }
    if (!contentList.empty()) {
        Json::Value& contents = arg["contents"] = Json::arrayValue;
        for (const auto& c : contentList) {
            contents.append(c);
        }
    }
    // Tests whether a bound was set, not its value, so setRange(0, 100) still writes "min": 0.
    if (min) {
        arg["min"] = *min;
    }
    if (max) {
        arg["max"] = *max;
    }
    if (!defaultValue.empty()) {
        arg["default"] = defaultValue;
    }
    if (adjustable) {
        arg["adjustable"] = true;
        arg["adjustableGetValueURL"] = adjustableGetValueUrl;
    }
    return arg;
}

// ---- Command ----

Command::Result::Result(std::string text, std::string contentType) :
    m_result(std::move(text)), m_contentType(std::move(contentType)) {}

// The name is const, so it keeps matching the map key that add() takes from it.
Command::Command(std::string name, std::string description) :
    name(std::move(name)), description(std::move(description)) {}

Json::Value Command::getDescription() const {
    Json::Value desc;
    desc["name"] = name;
    desc["description"] = description;
    // Assigned as an array first, so a command without arguments shows "args": [] instead of null.
    Json::Value& list = desc["args"] = Json::arrayValue;
    for (const auto& arg : args) {
        list.append(arg.toJson());
    }
    return desc;
}

// ---- CommandManager ----

CommandManager CommandManager::INSTANCE;

// The outcome of the load is dropped: startup goes on without presets when their file cannot be
// used.
void CommandManager::Init() {
    LoadPresets();
}

void CommandManager::Cleanup() {
    // Locals are destroyed in reverse order, so this must stay declared above the guard. The mutex
    // is not recursive, and a command whose destructor called the manager while it was held would
    // deadlock.
    std::map<std::string, std::shared_ptr<Command>> removed;  // deleted after the lock is released
    std::lock_guard<std::mutex> guard(lock);
    removed.swap(commands);
    presets.clear();
}

void CommandManager::addCommand(std::unique_ptr<Command> command) {
    if (command) {
        add(std::shared_ptr<Command>(std::move(command)));
    }
}

void CommandManager::addCommand(Command& command) {
    // Aliasing an empty owner: the pointer is shared, the object never deleted.
    add(std::shared_ptr<Command>(std::shared_ptr<Command>(), &command));
}

void CommandManager::add(std::shared_ptr<Command> command) {
    std::shared_ptr<Command> replaced;  // deleted after the lock is released
    std::lock_guard<std::mutex> guard(lock);
    // For a new name operator[] inserts an empty pointer, so a non-null slot means that the name
    // was already taken.
    auto& slot = commands[command->name];
    if (slot) {
        LogWarn(Loggers::Command, "Command \"%s\" was registered again; the newer one replaces it\n",
                command->name.c_str());
        replaced = std::move(slot);
    }
    slot = std::move(command);
}

void CommandManager::removeCommand(const std::string& name) {
    std::shared_ptr<Command> removed;
    std::lock_guard<std::mutex> guard(lock);
    auto it = commands.find(name);
    if (it != commands.end()) {
        // Moved out before the erase, which then destroys an empty pointer and leaves the
        // command's own destructor for after the unlock.
        removed = std::move(it->second);
        commands.erase(it);
    }
}

void CommandManager::removeCommand(const Command* command) {
    if (!command) {
        return;
    }
    std::shared_ptr<Command> removed;
    std::lock_guard<std::mutex> guard(lock);
    // Found by address alone: a command that was replaced may be gone already.
    auto it = std::find_if(commands.begin(), commands.end(),
                           [command](const auto& entry) { return entry.second.get() == command; });
    if (it != commands.end()) {
        removed = std::move(it->second);
        commands.erase(it);
    }
}

std::shared_ptr<Command> CommandManager::find(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock);
    auto it = commands.find(name);
    return it == commands.end() ? nullptr : it->second;
}

std::unique_ptr<Command::Result> CommandManager::run(const std::string& name, const std::vector<std::string>& args) {
    // find() has released the lock by the time it returns. A slow command therefore holds up no
    // other thread, and this reference keeps an owned command alive if it is removed during the
    // run.
    std::shared_ptr<Command> command = find(name);
    if (!command) {
        LogWarn(Loggers::Command, "Cannot run unknown command \"%s\"\n", name.c_str());
        return std::make_unique<Command::ErrorResult>("Unknown command \"" + name + "\"");
    }
    LogDebug(Loggers::Command, "Running command \"%s\" with %zu arguments\n", name.c_str(), args.size());
    std::unique_ptr<Command::Result> result;
    try {
        result = command->run(args);
    } catch (const std::exception& e) {
        // Commands run from the main loop too; one fault must not end the daemon.
        LogErr(Loggers::Command, "Command \"%s\" failed: %s\n", name.c_str(), e.what());
        return std::make_unique<Command::ErrorResult>("Command \"" + name + "\" failed: " + e.what());
    }
    // With this check callers can use the returned pointer without testing it, as the preset loop
    // in TriggerPreset() does.
    if (!result) {
        LogErr(Loggers::Command, "Command \"%s\" gave no result\n", name.c_str());
        return std::make_unique<Command::ErrorResult>("Command \"" + name + "\" gave no result");
    }
    return result;
}

std::unique_ptr<Command::Result> CommandManager::run(const Json::Value& command) {
    CommandCall call;
    std::string error;
    if (!ParseCommandCall(command, call, error)) {
        LogWarn(Loggers::Command, "Cannot run command: %s\n", error.c_str());
        return std::make_unique<Command::ErrorResult>(error);
    }
    return run(call.command, call.args);
}

std::vector<std::string> CommandManager::getPresetNames() const {
    std::lock_guard<std::mutex> guard(lock);
    return presets.names();
}

Json::Value CommandManager::getDescriptions() const {
    // hidden() and getDescription() are virtual and may call back into the manager, so they run on
    // copied references after the unlock. The map's key order carries over to the list.
    std::vector<std::shared_ptr<Command>> snapshot;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& entry : commands) {
            snapshot.push_back(entry.second);
        }
    }
    Json::Value list = Json::arrayValue;
    for (const auto& command : snapshot) {
        if (!command->hidden()) {
            list.append(command->getDescription());
        }
    }
    return list;
}

bool CommandManager::LoadPresets() {
    // The file is read into a local before the lock is taken, so other threads never wait on the
    // disk or see half-loaded presets. A failed load is moved in as well and replaces the earlier
    // presets.
    CommandPresets loaded;
    bool ok = loaded.load(getVyrMediaDir() + "/config/commandPresets.json");
    std::lock_guard<std::mutex> guard(lock);
    presets = std::move(loaded);
    return ok;
}

void CommandManager::TriggerPreset(const std::string& name) {
    TriggerPreset(name, {});
}

void CommandManager::TriggerPreset(const std::string& name, const std::map<std::string, std::string>& keywords) {
    std::vector<CommandCall> calls;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The calls are expanded into a list of their own here, so a later LoadPresets() does not
        // change a preset that is already waiting for the main loop.
        calls = presets.commandsFor(name, keywords);
    }
    if (calls.empty()) {
        LogDebug(Loggers::Command, "No command preset named \"%s\"\n", name.c_str());
        return;
    }
    // Presets come from the output thread and library threads too; running
    // them on the main loop keeps those threads from waiting on commands.
    RunOnMainThread([this, name, calls = std::move(calls)] {
        LogDebug(Loggers::Command, "Running command preset \"%s\"\n", name.c_str());
        for (const CommandCall& call : calls) {
            // Calls run in the preset's order, and one that fails does not stop those after it.
            std::unique_ptr<Command::Result> result = run(call.command, call.args);
            // isDone() comes first because an unfinished result has no final answer yet. Such a
            // result is not waited for: it is destroyed at the end of this pass, and a later
            // failure is not logged here.
            if (result->isDone() && result->isError()) {
                LogWarn(Loggers::Command, "Command \"%s\" of preset \"%s\" failed: %s\n", call.command.c_str(),
                        name.c_str(), result->get().c_str());
            }
        }
    });
}
