#pragma once

#include <optional>
#include <string>

#include "base/json.h"

// The pin configurations of the board's capes: which header pins drive the
// outputs of a panel or string cape. A configuration named N is the first
// that exists of
//   <media>/tmp/panels/N.json (strings: <media>/tmp/strings/N.json), placed
//     there by whoever set up the cape, and
//   /opt/vyr/capes/<board folder>/panels/N.json (strings/...), shipped with
//     the system, through SystemPath; the board folder is "pb" on a
//     PocketBeagle, else "bbb".
// Names must be plain file names.
class CapeUtils {
public:
    static CapeUtils INSTANCE;

    enum class Kind { Panels, Strings };

    // The file of configuration `name`, or nothing; `lastTried` is the last
    // path looked at (empty when the name was refused).
    std::optional<std::string> findConfig(Kind kind, const std::string& name, std::string& lastTried) const;

    // Fill `config` with the named configuration; false (with a log line
    // naming the file) when there is none or it does not parse.
    bool getPanelConfig(const std::string& name, Json::Value& config) const;
    bool getStringConfig(const std::string& name, Json::Value& config) const;

    // "pb" on a PocketBeagle, else "bbb".
    static std::string boardFolder();

private:
    bool getConfig(Kind kind, const std::string& name, Json::Value& config) const;
};
