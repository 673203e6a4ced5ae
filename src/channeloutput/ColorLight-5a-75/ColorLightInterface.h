#pragma once

#include <optional>
#include <string>

// The network interface a ColorLight output drives, as the kernel shows it
// under /sys/class/net.
namespace ColorLightInterface {

// A name the kernel could give an interface: 1 to 15 characters, not "."
// or "..", without '/', ':', spaces or control characters. Only such a name
// is put into a path.
bool IsInterfaceName(const std::string& name);

// The first word of the interface's operstate ("up" when it has link), or
// nothing with `error` set when it cannot be read.
std::optional<std::string> ReadOperState(const std::string& name, std::string& error);

// The link speed in Mbit/s; nothing with `error` set when it cannot be read
// (a link that is down has none).
std::optional<int> ReadSpeed(const std::string& name, std::string& error);

} // namespace ColorLightInterface
