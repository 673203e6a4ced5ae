#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/SettingsTable.h"

// The settings store: values from the media directory's `settings` file
// (lines `key = "value"`), under an override layer for values given on the
// command line. A reload of the file never replaces an override and an
// override is never written to the file.

// Loads (or reloads) <media>/settings. Listeners of keys whose value changed
// are called on the main thread. Returns false when the file cannot be read
// (the store then keeps its previous values and the overrides).
bool LoadSettings(const char* programPath);

// The value of `key`, or its default from the settings table. A number
// setting reads as its text.
std::string getSetting(SettingKey key);
// The value of a number setting; its default when unset or empty, and with a
// warning naming the key when the value is not a number or lies outside the
// setting's range.
int getSettingInt(NumberSettingKey key);

// Sets a value in the file layer; with `persist` the settings file is
// rewritten (mode 0600). Returns 1 on success, 0 when the file could not be
// written. Listeners of the key are called when the value changed.
int setSetting(const std::string& key, const std::string& value, bool persist = false);
// Sets a command-line override.
void SetSetting(const std::string& key, const std::string& value);
void SetSetting(const std::string& key, int value);
// Removes the command-line override of `key`; the file value or the default
// shows again.
void ClearSetting(const std::string& key);

// `callback` receives the new value of `key`, on the main thread. One
// callback per (owner, key); registering again replaces it.
void registerSettingsListener(const std::string& owner, LiveSettingKey key,
                              std::function<void(const std::string&)> callback);
void unregisterSettingsListener(const std::string& owner, LiveSettingKey key);

// Operating modes. The player modes have the bit of value 2 set.
enum VyrMode {
    BRIDGE_MODE = 1,
    PLAYER_MODE = 2,
    MASTER_MODE = 6,
    REMOTE_MODE = 8,
};
inline bool IsPlayerMode(int mode) { return (mode & 2) != 0; }

// The mode a name stands for, in any case ("Remote"); nullopt for a name
// that is no mode.
std::optional<VyrMode> VyrModeFromName(const std::string& name);
// The mode named by the setting vyrMode ("player" when unset or unknown).
VyrMode getVyrmode();
std::string getVyrmodeStr(int mode);  // "bridge", "player", "master", "remote"
std::string modeToString(int mode);   // same texts
// Platform name (setting "Platform", else detected: "Linux" here).
std::string getPlatform();
