#pragma once

#include <json/json.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/CommandPresets.h"

// A named action with described arguments. Presets, playlists, GPIO inputs,
// MQTT, the REST API and the command socket all run commands by name through
// the CommandManager, on their own thread, so every command is thread-safe.
class Command {
public:
    // One argument as user interfaces present it. A command reads the texts
    // it is given itself: type, range and choices describe the argument and
    // are not enforced, so that each command keeps its own answer to odd
    // input.
    struct CommandArg {
        CommandArg(std::string name, std::string type, std::string description, bool optional = false);

        // Where a user interface fetches the choices from.
        CommandArg& setContentListUrl(std::string url);
        // Fixed choices.
        CommandArg& setContentList(std::vector<std::string> contents);
        CommandArg& setRange(int min, int max);
        CommandArg& setDefaultValue(std::string value);
        // The value can be changed live; `valueUrl` reads the current one.
        CommandArg& setAdjustable(std::string valueUrl);

        Json::Value toJson() const;

        std::string name;
        std::string type;  // "string", "int", "bool", "multistring", "datalist", ...
        std::string description;
        bool optional = false;
        std::string contentListUrl;
        std::vector<std::string> contentList;
        std::optional<int> min;
        std::optional<int> max;
        std::string defaultValue;
        bool adjustable = false;
        std::string adjustableGetValueUrl;
    };

    // What a run answers. A result may finish later (a transfer that goes
    // on): callers poll isDone() until it is true before they trust get().
    class Result {
    public:
        Result() = default;
        explicit Result(std::string text, std::string contentType = "text/plain");
        virtual ~Result() = default;
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;

        virtual bool isDone() { return true; }
        virtual bool isError() const { return false; }
        virtual const std::string& get() const { return m_result; }
        virtual const std::string& contentType() const { return m_contentType; }

    protected:
        std::string m_result;
        std::string m_contentType = "text/plain";
    };

    class ErrorResult : public Result {
    public:
        using Result::Result;
        bool isError() const override { return true; }
    };

    explicit Command(std::string name, std::string description = "");
    virtual ~Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // {"name", "description", "args": [...]} as the command lists show it.
    virtual Json::Value getDescription() const;
    // A hidden command still runs but is left out of the command list.
    virtual bool hidden() const { return false; }
    virtual std::unique_ptr<Result> run(const std::vector<std::string>& args) = 0;

    const std::string name;
    const std::string description;
    std::vector<CommandArg> args;
};

// The registry of commands and the presets that run them by name.
//
// Any thread may add, remove and run commands. A run holds its own reference
// to the command, so an owned command removed meanwhile is deleted only when
// the last run of it has returned.
class CommandManager {
public:
    static CommandManager INSTANCE;

    // Loads the presets.
    void Init();
    // Drops every command and preset.
    void Cleanup();

    // The manager owns the command from now on. A command of the same name is
    // replaced.
    void addCommand(std::unique_ptr<Command> command);
    // Registers a command that lives on its own (a static instance); the
    // caller keeps it alive until it has removed it and no run of it is left.
    void addCommand(Command& command);
    void removeCommand(const std::string& name);
    // Removes `command` only while it is registered; the pointer is not
    // followed, so one that was replaced (and deleted) is harmless.
    void removeCommand(const Command* command);

    // Always a result: an unknown command or a command that fails to answer
    // gives an ErrorResult saying so.
    std::unique_ptr<Command::Result> run(const std::string& name, const std::vector<std::string>& args);
    // {"command": name, "args": [texts, numbers or booleans]}; other members
    // are ignored.
    std::unique_ptr<Command::Result> run(const Json::Value& command);

    // The descriptions of the visible commands, in name order.
    Json::Value getDescriptions() const;
    // The names of the presets, in name order.
    std::vector<std::string> getPresetNames() const;

    // (Re)reads <media>/config/commandPresets.json; false when it cannot be
    // used, and then there are no presets.
    bool LoadPresets();
    // Runs the commands of the preset on the main thread: at once when called
    // there, otherwise when the main loop next fires its timers. "%KEYWORD%"
    // in the arguments becomes the keyword's value. A name without a preset
    // does nothing, as most events have none.
    void TriggerPreset(const std::string& name);
    void TriggerPreset(const std::string& name, const std::map<std::string, std::string>& keywords);

private:
    void add(std::shared_ptr<Command> command);
    std::shared_ptr<Command> find(const std::string& name) const;

    mutable std::mutex lock;
    std::map<std::string, std::shared_ptr<Command>> commands;
    CommandPresets presets;
};
