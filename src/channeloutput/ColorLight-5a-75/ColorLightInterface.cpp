/*
 * Checks interface names and reads one-word attribute files below an interface's sysfs directory.
 * Both readers clear errno and then share one helper, which returns the first word or fills in an
 * error text. They put the name into the path as given, so it must have passed IsInterfaceName
 * before.
 */
#include "channeloutput/ColorLight-5a-75/ColorLightInterface.h"

#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/files.h"

namespace ColorLightInterface {

namespace {

std::optional<std::string> FirstWord(const std::string& name, const char* file, std::string& error) {
    std::ifstream in(SystemPath("/sys/class/net/" + name + "/" + file));
    std::string word;
    if (!(in >> word)) {
        // Relies on the caller having set errno to 0: if it is still 0 after the failed read, no
        // system error was behind it.
        error = errno ? strerror(errno) : "the file is empty";
        return std::nullopt;
    }
    return word;
}

} // namespace

bool IsInterfaceName(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") {
        return false;
    }
    for (unsigned char c : name) {
        if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> ReadOperState(const std::string& name, std::string& error) {
    errno = 0;
    return FirstWord(name, "operstate", error);
}

std::optional<int> ReadSpeed(const std::string& name, std::string& error) {
    errno = 0;
    std::optional<std::string> word = FirstWord(name, "speed", error);
    if (!word) {
        return std::nullopt;
    }
    char* end = nullptr;
    const long speed = strtol(word->c_str(), &end, 10);
    // The whole word must be a number: "1000" passes, while "1000x" leaves end on the x and is
    // refused.
    if (end == word->c_str() || *end != '\0') {
        error = "\"" + *word + "\" is not a speed";
        return std::nullopt;
    }
    return static_cast<int>(speed);
}

} // namespace ColorLightInterface
