#pragma once

#include <json/json.h>

#include <functional>
#include <list>
#include <map>
#include <string>

// One user-visible warning. Numbered warnings (id above 0) let the pages that
// show them pick their own wording and fill it from `data`; plain warnings
// have id 0 and only their message.
class VyrWarning {
public:
    VyrWarning(int id, std::string message, std::map<std::string, std::string> data = {});

    int id() const { return id_; }
    const std::string& message() const { return message_; }
    const std::map<std::string, std::string>& data() const { return data_; }

    // {"id": <int>, "message": <text>, "data": {<key>: <text>, ...}}
    Json::Value toJson() const;

private:
    int id_;
    std::string message_;
    std::map<std::string, std::string> data_;
};

// The process's current warnings. A warning is known by its id and message:
// raising it again replaces its data and time-out and keeps its place.
// Every operation may be called from any thread.
//
// While the notifier thread runs it owns <media>/tmp/warnings.json: each
// change (and each expiry) rewrites the file as a JSON list of the records,
// then the listeners are called with the same list.
class WarningHolder {
public:
    using Listener = std::function<void(const std::list<VyrWarning>&)>;

    static void AddWarning(const std::string& text);
    static void AddWarning(int id, const std::string& text, const std::map<std::string, std::string>& keywords);
    // The warning disappears by itself `seconds` from now.
    static void AddWarningTimeout(const std::string& text, int seconds);

    static void RemoveWarning(const std::string& text);
    // `extra` is the variable tail that was appended to `text` when the
    // warning was raised; empty for fixed texts.
    static void RemoveWarning(int id, const std::string& text, const std::string& extra);
    static void RemoveAllWarnings();

    // The warnings that have not expired, oldest first.
    static std::list<VyrWarning> GetWarnings();

    // Writes the current list to the warnings file now. Meant for when the
    // notifier is stopped (the crash path); it also works while it runs.
    static void WriteWarningsFile();
    // Leaves an empty list in the warnings file, so nothing stale is shown
    // once the daemon is gone.
    static void ClearWarningsFile();

    static void StartNotifyThread();
    // Safe to call twice, and from the notifier thread itself (a crash
    // signal may land there): that thread is then let go instead of joined.
    static void StopNotifyThread();

    // Listeners run on the notifier thread after each rewrite of the file.
    // They must not add or remove listeners themselves. Returns a handle for
    // RemoveWarningListener, which waits for a running call to finish.
    static int AddWarningListener(Listener listener);
    static void RemoveWarningListener(int handle);
};
