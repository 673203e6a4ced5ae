/*
 * Resolves a setting by key in three steps: an override, else the file layer, else the default in
 * the declaration the key carries. The free functions forward to one process-wide store, which
 * returns nothing for an unset key and leaves the default to getSetting and getSettingInt. Changes
 * flow outward: the store updates a map under its lock, releases the lock, then calls notify,
 * which passes the resolved value to listeners on the main thread. Numbers are kept as text and
 * parsed at each read. The operating mode is itself a setting, translated between name and enum
 * near the end.
 */
#include "base/settings.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timers.h"

namespace {

// What validKey accepts, for the messages that refuse a key.
const char* const KEY_FORM = "letters, digits, '_', '-' and '.'";

// "50 ms", or "50" for a setting without a unit.
std::string withUnit(long number, const SettingDeclaration& setting) {
    std::string text = std::to_string(number);
    if (!setting.unit.empty()) {
        text += " " + std::string(setting.unit);
    }
    return text;
}

// One real limit is enough. A setting left at the full int range has none, so the warning for
// unparsable text then names no range.
bool bounded(const SettingDeclaration& setting) {
    return setting.min != INT_MIN || setting.max != INT_MAX;
}

// Owner and key together identify an entry: one owner can watch several keys, and several owners
// the same key.
struct Listener {
    std::string owner;
    std::string key;
    std::function<void(const std::string&)> callback;
};

// File values, command-line overrides and listeners, under one lock. The
// lock is never held while a listener runs.
class SettingsStore {
public:
    static SettingsStore& instance() {
        static SettingsStore store;
        return store;
    }

    // An empty stored value still counts as a value, so an override of "" hides the file value.
    // Only a key absent from both maps gives nullopt.
    std::optional<std::string> get(const std::string& key) {
        std::lock_guard<std::mutex> guard(lock);
        if (auto it = overrides.find(key); it != overrides.end()) {
            return it->second;
        }
        if (auto it = values.find(key); it != values.end()) {
            return it->second;
        }
        return std::nullopt;
    }

    bool load() {
        std::string path = settingsPath();
        std::string text;
        // A missing file is not an error: the text stays empty, parses to no entries, and the file
        // layer ends up empty while overrides remain.
        if (FileExists(path)) {
            text = GetFileContents(path);
        } else {
            LogInfo(Loggers::Setting, "No settings file %s; using defaults\n", path.c_str());
        }
        std::map<std::string, std::string> loaded = parse(text, path);
        std::vector<std::string> changed;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Both loops compare against the old map, so they must run before it is replaced. The
            // first finds new and altered keys, the second keys that have gone from the file. On
            // the first load the old map is empty and each loaded key counts as changed.
            for (auto& [key, value] : loaded) {
                auto it = values.find(key);
                if (it == values.end() || it->second != value) {
                    changed.push_back(key);
                }
            }
            for (auto& [key, value] : values) {
                if (!loaded.count(key)) {
                    changed.push_back(key);
                }
            }
            values = std::move(loaded);
        }
        // Runs after the lock is released because notify takes the same non-recursive mutex.
        for (const auto& key : changed) {
            notify(key);
        }
        return true;
    }

    int set(const std::string& key, const std::string& value, bool persist) {
        // The file holds one setting per line, so a line break in a value would be read back as a
        // separate line.
        if (!validKey(key) || contains(value, "\n")) {
            LogErr(Loggers::Setting, "Refusing setting \"%s\": a key is one or more of %s, a value one line\n",
                   key.c_str(), KEY_FORM);
            return 0;
        }
        bool changed;
        std::string contents;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = values.find(key);
            // Compared with the file layer only. If an override hides the key, listeners are still
            // called, but with the override's value.
            changed = it == values.end() || it->second != value;
            values[key] = value;
            if (persist) {
                // Taken under the same lock as the assignment, so the text includes the new value.
                // It covers the whole file layer: values set earlier without persist are saved
                // too, and comment lines in the old file are not kept.
                contents = serializeLocked();
            }
        }
        int result = 1;
        // A failed save gives 0 but does not roll back: the new value stays in memory and
        // listeners still hear of it.
        if (persist && !WriteFileAtomically(settingsPath(), contents, 0600)) {
            LogErr(Loggers::Setting, "Cannot save setting %s to %s\n", key.c_str(), settingsPath().c_str());
            result = 0;
        }
        if (changed) {
            notify(key);
        }
        return result;
    }

    void setOverride(const std::string& key, const std::string& value) {
        {
            std::lock_guard<std::mutex> guard(lock);
            overrides[key] = value;
        }
        // Called even when the override repeats the current value, unlike set, which notifies on a
        // change only.
        notify(key);
    }

    void clearOverride(const std::string& key) {
        bool removed;
        {
            std::lock_guard<std::mutex> guard(lock);
            removed = overrides.erase(key) > 0;
        }
        // Without an override to remove, the resolved value is the same as before, so nobody is
        // told.
        if (removed) {
            notify(key);
        }
    }

    void addListener(const std::string& owner, const std::string& key,
                     std::function<void(const std::string&)> callback) {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& l : listeners) {
            if (l.owner == owner && l.key == key) {
                l.callback = std::move(callback);
                return;
            }
        }
        listeners.push_back({owner, key, std::move(callback)});
    }

    void removeListener(const std::string& owner, const std::string& key) {
        std::lock_guard<std::mutex> guard(lock);
        // Copies that notify has already taken are not recalled, so a callback may still run after
        // its removal.
        std::erase_if(listeners, [&](const Listener& l) { return l.owner == owner && l.key == key; });
    }

private:
    static std::string settingsPath() { return getVyrMediaDir() + "/settings"; }

    static bool validKey(const std::string& key) {
        if (key.empty()) {
            return false;
        }
        // The unsigned type matters: isalnum is undefined for negative values, which bytes from
        // 0x80 up would be as signed char. Excluding '=' and spaces lets parse split a line at its
        // first '='.
        for (unsigned char c : key) {
            if (!isalnum(c) && c != '_' && c != '-' && c != '.') {
                return false;
            }
        }
        return true;
    }

    // Lines are `key = "value"` (quotes optional); blank lines and lines
    // starting with '#' or ';' are skipped; anything else is reported and
    // skipped.
    static std::map<std::string, std::string> parse(const std::string& text, const std::string& path) {
        std::map<std::string, std::string> out;
        std::istringstream lines(text);
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            number++;
            // Trimming also drops the '\r' of a file with Windows line ends.
            std::string t = TrimWhiteSpace(line);
            if (t.empty() || t[0] == '#' || t[0] == ';') {
                continue;
            }
            size_t eq = t.find('=');
            // A line without '=' gets an empty key, which validKey refuses, so the code below can
            // rely on a real position in eq. A later '=' belongs to the value: x = "a=b" gives
            // a=b.
            std::string key = eq == std::string::npos ? "" : TrimWhiteSpace(t.substr(0, eq));
            if (!validKey(key)) {
                LogWarn(Loggers::Setting,
                        "%s line %d is not a setting (key = \"value\", a key being one or more of %s); skipped\n",
                        path.c_str(), number, KEY_FORM);
                continue;
            }
            std::string value = TrimWhiteSpace(t.substr(eq + 1));
            // The size check keeps a lone quote from counting as both opening and closing. Just
            // the outer pair is removed, so inner quotes and padding inside the quotes survive a
            // save and reload.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            // When a key appears twice, the later line wins.
            out[key] = value;
        }
        return out;
    }

    // The caller must hold the lock; taking it here would deadlock in set. Values are written
    // without escaping, which parse matches by stripping one outer pair of quotes.
    std::string serializeLocked() const {
        std::string out;
        for (auto& [key, value] : values) {
            out += key + " = \"" + value + "\"\n";
        }
        return out;
    }

    void notify(const std::string& key) {
        // Callbacks are copied out so that they run without the lock and may themselves read
        // settings or change listeners.
        std::vector<std::function<void(const std::string&)>> callbacks;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto& l : listeners) {
                if (l.key == key) {
                    callbacks.push_back(l.callback);
                }
            }
        }
        if (callbacks.empty()) {
            return;
        }
        // get locks again, hence its place outside the block above. Reading once gives all
        // callbacks the same value; a key with no stored value arrives as an empty string.
        std::string value = get(key).value_or("");
        for (auto& cb : callbacks) {
            // Both captures are copies, since the work may run after this function has returned.
            RunOnMainThread([cb, value]() { cb(value); });
        }
    }

    std::mutex lock;
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> overrides;
    std::vector<Listener> listeners;
};

} // namespace

bool LoadSettings(const char* /*programPath*/) {
    return SettingsStore::instance().load();
}

std::string getSetting(SettingKey key) {
    const SettingDeclaration& setting = key.declaration();
    std::optional<std::string> value = SettingsStore::instance().get(std::string(setting.key));
    if (value) {
        return *value;
    }
    return setting.type == SettingType::Number ? std::to_string(setting.number) : std::string(setting.text);
}

int getSettingInt(NumberSettingKey key) {
    const SettingDeclaration& setting = key.declaration();
    const std::string name(setting.key);
    // Unset and empty are treated alike here and give the default without a warning, whereas
    // getSetting returns a stored empty string as it is.
    const std::string value = SettingsStore::instance().get(name).value_or("");
    if (value.empty()) {
        return setting.number;
    }
    const std::string fallback = withUnit(setting.number, setting);
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long n = strtol(value.c_str(), &end, 10);
    // The whole text must be a number: "12abc" stops at 'a' and is refused. The int limits matter
    // where long is 64 bits wide: "3000000000" parses there but would not fit the result.
    if (errno != 0 || end == value.c_str() || *end != '\0' || n < INT_MIN || n > INT_MAX) {
        const std::string range =
            bounded(setting) ? " from " + std::to_string(setting.min) + " to " + withUnit(setting.max, setting) : "";
        LogWarn(Loggers::Setting, "Setting %s is \"%s\", not a number%s; using %s\n", name.c_str(), value.c_str(),
                range.c_str(), fallback.c_str());
        return setting.number;
    }
    // Out-of-range numbers are not clamped: with limits 0 to 100 and a default of 50, "150" gives
    // 50, not 100.
    if (n < setting.min || n > setting.max) {
        LogWarn(Loggers::Setting, "%s %s is outside %d to %s; using %s\n", name.c_str(), withUnit(n, setting).c_str(),
                setting.min, withUnit(setting.max, setting).c_str(), fallback.c_str());
        return setting.number;
    }
    return (int)n;
}

int setSetting(const std::string& key, const std::string& value, bool persist) {
    return SettingsStore::instance().set(key, value, persist);
}

void SetSetting(const std::string& key, const std::string& value) {
    SettingsStore::instance().setOverride(key, value);
}

void SetSetting(const std::string& key, int value) {
    SetSetting(key, std::to_string(value));
}

void ClearSetting(const std::string& key) {
    SettingsStore::instance().clearOverride(key);
}

void registerSettingsListener(const std::string& owner, LiveSettingKey key,
                              std::function<void(const std::string&)> callback) {
    SettingsStore::instance().addListener(owner, std::string(key.declaration().key), std::move(callback));
}

void unregisterSettingsListener(const std::string& owner, LiveSettingKey key) {
    SettingsStore::instance().removeListener(owner, std::string(key.declaration().key));
}

std::optional<VyrMode> VyrModeFromName(const std::string& name) {
    const std::string lower = toLowerCopy(name);
    // Names are matched against getVyrmodeStr, so its texts must stay lower case, and a new mode
    // must be added to this list as well as to the switch.
    for (VyrMode mode : {BRIDGE_MODE, PLAYER_MODE, MASTER_MODE, REMOTE_MODE}) {
        if (lower == getVyrmodeStr(mode)) {
            return mode;
        }
    }
    return std::nullopt;
}

VyrMode getVyrmode() {
    return VyrModeFromName(getSetting("vyrMode")).value_or(PLAYER_MODE);
}

std::string getVyrmodeStr(int mode) {
    switch (mode) {
    case BRIDGE_MODE:
        return "bridge";
    case PLAYER_MODE:
        return "player";
    case MASTER_MODE:
        return "master";
    case REMOTE_MODE:
        return "remote";
    // VyrModeFromName does not try this text, so a setting of "unknown" falls back to player mode.
    default:
        return "unknown";
    }
}

std::string modeToString(int mode) {
    return getVyrmodeStr(mode);
}

std::string getPlatform() {
    return getSetting("Platform");
}
