/*
 * Finds and parses the pin configuration of a cape by its name. Both public getters only choose
 * the folder; getConfig then has findConfig pick the first file that exists and parses that one.
 * No result is kept here, so every call looks the file up again.
 */
#include "channeloutput/CapeUtils.h"

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "util/BBBUtils.h"

CapeUtils CapeUtils::INSTANCE;

std::string CapeUtils::boardFolder() { return getBeagleBoneType() == PocketBeagle ? "pb" : "bbb"; }

std::optional<std::string> CapeUtils::findConfig(Kind kind, const std::string& name, std::string& lastTried) const {
    lastTried.clear();
    // The name becomes part of both paths below, so it is checked before either is built.
    if (!IsPlainFileName(name)) {
        LogErr(Loggers::ChannelOut, "Refusing pin configuration name \"%s\": it must be a plain file name\n",
               name.c_str());
        return std::nullopt;
    }
    const std::string folder = kind == Kind::Panels ? "panels" : "strings";
    for (const std::string& path : {getVyrMediaDir() + "/tmp/" + folder + "/" + name + ".json",
                                    SystemPath("/opt/vyr/capes/" + boardFolder() + "/" + folder + "/" + name +
                                               ".json")}) {
        // Set before the test, so after a failed search it holds the second path, which getConfig
        // logs.
        lastTried = path;
        if (FileExists(path)) {
            return path;
        }
    }
    return std::nullopt;
}

bool CapeUtils::getConfig(Kind kind, const std::string& name, Json::Value& config) const {
    std::string lastTried;
    std::optional<std::string> path = findConfig(kind, name, lastTried);
    if (!path) {
        LogErr(Loggers::ChannelOut, "No pin configuration %s (last looked for %s)\n", name.c_str(),
               lastTried.c_str());
        return false;
    }
    // A file that exists but does not parse ends the search; the second folder is not tried
    // instead.
    return LoadJsonFromFile(*path, config) && config.isObject();
}

bool CapeUtils::getPanelConfig(const std::string& name, Json::Value& config) const {
    return getConfig(Kind::Panels, name, config);
}

bool CapeUtils::getStringConfig(const std::string& name, Json::Value& config) const {
    return getConfig(Kind::Strings, name, config);
}
