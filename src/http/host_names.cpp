/*
 * Decides from the text of a Host or Origin header whether it names this machine. Both public
 * functions use hostOf() to strip the port and brackets and lower the case, then compare the bare
 * host. isLoopbackHost() stops at the loopback names, while isOwnOrigin() goes on to the system's
 * host name and interface addresses. No name is looked up in DNS, and a failed system query counts
 * as no match.
 */
#include "http/host_names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/strings.h"

namespace httpserver {

namespace {

// Empty text is not a number, which makes "name:" with nothing after the colon malformed.
bool allDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The host of "name", "name:port", "[v6]" or "[v6]:port" in lower case,
// without brackets; nullopt when the text is malformed.
std::optional<std::string> hostOf(std::string_view authority) {
    std::string_view name = authority;
    std::optional<std::string_view> port;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // For "[::1]:80" the bracket closes at index 4, so the name is the 3 characters "::1" and
        // the rest is ":80".
        name = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            port = rest.substr(1);
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        // Splitting at the last colon means an IPv6 address needs its brackets: a bare "::1"
        // becomes host ":" with port "1" and matches nothing.
        name = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (port && !allDigits(*port)) {
        return std::nullopt;
    }
    return toLowerCopy(std::string(name));
}

bool isLoopbackName(const std::string& host) {
    in_addr address{};
    return host == "localhost" || host == "::1" ||
           (inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127);
}

// The name without a trailing ".local", the suffix multicast DNS adds.
std::string withoutLocalSuffix(std::string name) {
    replaceEnd(name, ".local", "");
    return name;
}

bool isThisHostName(const std::string& host) {
    // The zeroed extra byte is kept out of gethostname's reach, so the name stays terminated even
    // if it is cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) {
        LogWarn(Loggers::HTTP, "Cannot read this machine's host name (%s); only loopback origins count as own\n",
                strerror(errno));
        return false;
    }
    std::string own = withoutLocalSuffix(toLowerCopy(name));
    // Both sides lose the suffix, so "box" and "box.local" match whichever form the system
    // reports. An empty own name must not count, or the host ".local" would match it.
    return !own.empty() && withoutLocalSuffix(host) == own;
}

bool isOwnAddress(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    // Text that is neither an IPv4 nor an IPv6 address returns before the interfaces are listed.
    bool isV4 = inet_pton(AF_INET, host.c_str(), &v4) == 1;
    if (!isV4 && inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        return false;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        LogWarn(Loggers::HTTP, "Cannot list this machine's addresses (%s); only loopback origins count as own\n",
                strerror(errno));
        return false;
    }
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        // getifaddrs reports interfaces that have no address with a null pointer.
        if (!address) {
            continue;
        }
        if (isV4 && address->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == v4.s_addr) {
            return true;
        }
        if (!isV4 && address->sa_family == AF_INET6 &&
            memcmp(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, &v6, sizeof(v6)) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

bool isLoopbackHost(std::string_view host) {
    std::optional<std::string> name = hostOf(host);
    return name && isLoopbackName(*name);
}

bool isOwnOrigin(std::string_view origin) {
    size_t schemeEnd = origin.find("://");
    if (schemeEnd == 0 || schemeEnd == std::string_view::npos) {
        return false;
    }
    std::string_view authority = origin.substr(schemeEnd + 3);
    if (authority.find_first_of("/?#@") != std::string_view::npos) {
        return false;
    }
    std::optional<std::string> host = hostOf(authority);
    // The loopback test needs no system call, so it goes first; the host name and the interfaces
    // are queried only if it fails.
    return host && !host->empty() && (isLoopbackName(*host) || isThisHostName(*host) || isOwnAddress(*host));
}

} // namespace httpserver
