#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The UDP counter `name` of /proc/net/snmp, of the calling process's network
// namespace (RcvbufErrors: datagrams dropped at a full receive buffer;
// NoPorts: datagrams to a port no socket had open).
inline uint64_t udpCounter(const std::string& name) {
    std::ifstream snmp("/proc/net/snmp");
    std::string line, header;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) != 0) {
            continue;
        }
        if (header.empty()) {
            header = line;
            continue;
        }
        std::istringstream names(header), values(line);
        std::string n, v;
        while (names >> n && values >> v) {
            if (n == name) {
                return std::stoull(v);
            }
        }
    }
    return 0;
}

// Sends a burst of datagrams to a loopback port with as few system calls as
// the kernel allows. The datagrams are sent as they are at the time of each
// send; they must keep their size and place meanwhile.
class LoopbackBurst {
public:
    LoopbackBurst(std::vector<std::vector<uint8_t>>& datagrams, uint16_t port)
        : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), vectors(datagrams.size()), messages(datagrams.size()) {
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        for (size_t i = 0; i < datagrams.size(); i++) {
            vectors[i] = {datagrams[i].data(), datagrams[i].size()};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof(to);
        }
    }
    ~LoopbackBurst() { close(fd); }
    LoopbackBurst(const LoopbackBurst&) = delete;
    LoopbackBurst& operator=(const LoopbackBurst&) = delete;

    // The number of datagrams sent; fewer when the kernel refused the rest.
    size_t send() {
        size_t done = 0;
        while (done < messages.size()) {
            int n = sendmmsg(fd, messages.data() + done, unsigned(messages.size() - done), 0);
            if (n <= 0) {
                break;
            }
            done += size_t(n);
        }
        return done;
    }

private:
    int fd;
    sockaddr_in to{};
    std::vector<iovec> vectors;
    std::vector<mmsghdr> messages;
};
