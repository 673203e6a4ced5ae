/*
 * Holds the current warnings in one process-wide store and publishes them from a background
 * thread. Adding, removing or expiring a warning raises a generation counter; the thread compares
 * it with the generation it last wrote, and on a difference writes the file and then calls the
 * listeners. Between changes it sleeps until the nearest deadline or a wake-up. Separate locks
 * guard the list, the thread's start and stop, the file and the listeners, so slow output does not
 * block callers that raise warnings.
 */
#include "base/warnings.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/timeutil.h"

VyrWarning::VyrWarning(int id, std::string message, std::map<std::string, std::string> data)
    : id_(id), message_(std::move(message)), data_(std::move(data)) {}

Json::Value VyrWarning::toJson() const {
    Json::Value record(Json::objectValue);
    record["id"] = id_;
    record["message"] = message_;
    Json::Value data(Json::objectValue);
    for (const auto& [key, value] : data_) {
        data[key] = value;
    }
    record["data"] = data;
    return record;
}

namespace {

constexpr uint64_t NEVER = UINT64_MAX;

// An expired entry can stay in the list until the notifier's next pass, or for as long as no
// notifier runs, so readers filter by deadline themselves.
struct Entry {
    VyrWarning warning;
    uint64_t expiresMs;  // GetTimeMS() at which it disappears, or NEVER
};

bool isExpired(const Entry& e, uint64_t nowMs) { return e.expiresMs <= nowMs; }

class WarningStore {
public:
    // The thread uses the members below and must have ended before they go; destroying a
    // std::thread that is still joinable would also terminate the process.
    ~WarningStore() { stopNotifier(); }

    // Works on the list it is given and never takes `lock`, so the notifier can call it while
    // other threads change the entries.
    void writeFile(const std::list<VyrWarning>& warnings) {
        Json::Value list(Json::arrayValue);
        for (const auto& w : warnings) {
            list.append(w.toJson());
        }
        // Recursive: a crash signal taken while the notifier writes runs the
        // crash path's own write on that same thread.
        std::lock_guard<std::recursive_mutex> guard(fileLock);
        WriteFileAtomically(getVyrMediaDir() + "/tmp/warnings.json", SaveJsonToString(list, "\t") + "\n");
    }

    void add(int id, const std::string& text, const std::map<std::string, std::string>& data, uint64_t expiresMs) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = findLocked(id, text);
        if (it == entries.end()) {
            entries.push_back(Entry{VyrWarning(id, text, data), expiresMs});
            changedLocked();
            return;
        }
        // The newest deadline wins even when it is earlier, and a repeat without a time-out makes
        // a timed warning permanent. A new deadline alone leaves the generation as it is, because
        // the file does not show deadlines.
        it->expiresMs = expiresMs;
        if (it->warning.data() != data) {
            it->warning = VyrWarning(id, text, data);
            changedLocked();
        } else {
            // Only the deadline moved; the notifier must plan its next wake again.
            wake.notify_all();
        }
    }

    void remove(int id, const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = findLocked(id, text);
        if (it != entries.end()) {
            entries.erase(it);
            changedLocked();
        }
    }

    void removeAll() {
        std::lock_guard<std::mutex> guard(lock);
        if (!entries.empty()) {
            entries.clear();
            changedLocked();
        }
    }

    std::list<VyrWarning> current() {
        std::lock_guard<std::mutex> guard(lock);
        return currentLocked(GetTimeMS());
    }

    void startNotifier() {
        std::lock_guard<std::mutex> threadGuard(threadLock);
        if (notifier.joinable()) {
            return;
        }
        uint64_t run;
        {
            // The thread gets the run number current at its start and works until that number
            // changes. A later thread gets a newer number, so one that was let go cannot mistake
            // the new run for its own.
            std::lock_guard<std::mutex> guard(lock);
            run = notifierRun;
        }
        notifier = std::thread([this, run] { notifyLoop(run); });
    }

    void stopNotifier() {
        std::lock_guard<std::mutex> threadGuard(threadLock);
        if (!notifier.joinable()) {
            return;
        }
        {
            // This lock is released before the join below, since the notifier needs it to wake up
            // and see the new number.
            std::lock_guard<std::mutex> guard(lock);
            ++notifierRun;  // tells exactly this thread to end, even if it is let go
        }
        wake.notify_all();
        // A thread cannot join itself. Detaching also leaves `notifier` not joinable, so a later
        // start can create a new thread.
        if (notifier.get_id() == std::this_thread::get_id()) {
            notifier.detach();
        } else {
            notifier.join();
        }
    }

    int addListener(WarningHolder::Listener listener) {
        std::lock_guard<std::mutex> guard(listenersLock);
        int handle = ++lastListener;
        listeners[handle] = std::move(listener);
        return handle;
    }

    void removeListener(int handle) {
        // The notifier holds this lock while it calls the listeners, so once this returns the
        // removed listener is no longer running and will not be called again.
        std::lock_guard<std::mutex> guard(listenersLock);
        listeners.erase(handle);
    }

private:
    std::list<Entry>::iterator findLocked(int id, const std::string& text) {
        return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.warning.id() == id && e.warning.message() == text;
        });
    }

    void changedLocked() {
        ++generation;
        wake.notify_all();
    }

    std::list<VyrWarning> currentLocked(uint64_t nowMs) const {
        std::list<VyrWarning> out;
        for (const auto& e : entries) {
            if (!isExpired(e, nowMs)) {
                out.push_back(e.warning);
            }
        }
        return out;
    }

    void notifyLoop(uint64_t run) {
        SetThreadName("VYR-Warnings");
        // Start from a write so that a file left by an earlier run is replaced.
        uint64_t written = UINT64_MAX;
        std::unique_lock<std::mutex> guard(lock);
        while (notifierRun == run) {
            uint64_t now = GetTimeMS();
            // An expiry counts as a change like any other, so the file and the listeners learn of
            // it too.
            if (std::erase_if(entries, [now](const Entry& e) { return isExpired(e, now); }) > 0) {
                ++generation;
            }
            if (generation != written) {
                // Recorded before unlocking. If generation 4 is being written and a warning
                // arrives, the counter becomes 5, differs from `written` on the next pass and
                // causes another write.
                written = generation;
                std::list<VyrWarning> snapshot = currentLocked(now);
                // File and listeners run unlocked so slow disks or listeners
                // never hold up threads that raise warnings.
                guard.unlock();
                writeFile(snapshot);
                notifyListeners(snapshot);
                guard.lock();
                // Goes back to the checks instead of sleeping: a change or stop request made while
                // unlocked sent its wake-up when nobody was waiting.
                continue;
            }
            uint64_t next = NEVER;
            for (const auto& e : entries) {
                next = std::min(next, e.expiresMs);
            }
            // Every change notifies; waking early or spuriously only costs
            // one more pass.
            if (next == NEVER) {
                wake.wait(guard);
            } else {
                // Entries due by `now` were erased above and the lock has been held since, so
                // `next` is greater than `now` and the unsigned difference cannot wrap.
                wake.wait_for(guard, std::chrono::milliseconds(next - now));
            }
        }
    }

    // Runs without `lock`, so a listener may raise or remove warnings; that leads to another pass
    // of the loop.
    void notifyListeners(const std::list<VyrWarning>& snapshot) {
        std::lock_guard<std::mutex> guard(listenersLock);
        for (auto& [handle, listener] : listeners) {
            listener(snapshot);
        }
    }

    std::mutex lock;  // entries, generation, notifierRun
    std::condition_variable wake;
    std::list<Entry> entries;
    uint64_t generation = 0;   // bumped whenever the visible list changes
    uint64_t notifierRun = 0;  // bumped to stop the running notifier

    std::mutex threadLock;
    std::thread notifier;

    std::recursive_mutex fileLock;

    std::mutex listenersLock;
    std::map<int, WarningHolder::Listener> listeners;
    int lastListener = 0;
};

// Built on first use, so a warning can be raised even while other static objects are still being
// constructed.
WarningStore& store() {
    static WarningStore instance;
    return instance;
}

// Zero or negative seconds give a deadline of now, which already counts as expired. The cast comes
// before the multiplication because 3000000 s in milliseconds no longer fits an int.
uint64_t expiryIn(int seconds) { return GetTimeMS() + (uint64_t)std::max(seconds, 0) * 1000; }

}  // namespace

void WarningHolder::AddWarning(const std::string& text) { AddWarning(0, text, {}); }

void WarningHolder::AddWarning(int id, const std::string& text, const std::map<std::string, std::string>& keywords) {
    LogDebug(Loggers::General, "Warning raised: %s\n", text.c_str());
    store().add(id, text, keywords, NEVER);
}

void WarningHolder::AddWarningTimeout(const std::string& text, int seconds) {
    LogDebug(Loggers::General, "Warning raised for %d s: %s\n", seconds, text.c_str());
    store().add(0, text, {}, expiryIn(seconds));
}

void WarningHolder::RemoveWarning(const std::string& text) { store().remove(0, text); }

void WarningHolder::RemoveWarning(int id, const std::string& text, const std::string& extra) {
    // The joined text must equal the raised message exactly: "Disk full: " with "sda" removes only
    // "Disk full: sda" under the same id.
    store().remove(id, text + extra);
}

void WarningHolder::RemoveAllWarnings() { store().removeAll(); }

std::list<VyrWarning> WarningHolder::GetWarnings() { return store().current(); }

// The list is copied under its lock, which is released again before the file is written.
void WarningHolder::WriteWarningsFile() { store().writeFile(store().current()); }

void WarningHolder::ClearWarningsFile() { store().writeFile({}); }

void WarningHolder::StartNotifyThread() { store().startNotifier(); }

void WarningHolder::StopNotifyThread() { store().stopNotifier(); }

int WarningHolder::AddWarningListener(Listener listener) { return store().addListener(std::move(listener)); }

void WarningHolder::RemoveWarningListener(int handle) { store().removeListener(handle); }
