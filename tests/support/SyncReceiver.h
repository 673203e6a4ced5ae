/*
 * Binds a UDP socket to a loopback port at construction, so datagrams sent before packets() runs
 * wait in the socket's queue; a test can then compare the decoded texts with those that packet()
 * builds.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/FreeUdpPort.h"
#include "sync/MultiSync.h"

// A sync receiver on loopback: each packet as "<type> <file name>".
class SyncReceiver {
public:
    SyncReceiver() : port(FreeUdpPort()) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        // A failed bind throws nothing and only leaves this false, so check it before relying on
        // the port.
        bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~SyncReceiver() { close(fd); }
    SyncReceiver(const SyncReceiver&) = delete;
    SyncReceiver& operator=(const SyncReceiver&) = delete;

    // Every packet that arrives until none came for 300 ms.
    std::vector<std::string> packets() const {
        std::vector<std::string> seen;
        pollfd waiting{fd, POLLIN, 0};
        while (poll(&waiting, 1, 300) == 1) {
            uint8_t data[1500];
            const ssize_t n = recv(fd, data, sizeof(data), 0);
            // The shortest header is four magic bytes, the type and a two-byte length; a recv
            // error (-1) also lands here.
            if (n < 7 || memcmp(data, "VYRS", 4) != 0) {
                seen.push_back("malformed");
                continue;
            }
            // MediaSync carries four more bytes before the length, which is little-endian: bytes
            // 8, 1 mean 264.
            const size_t at = data[4] == uint8_t(SyncPacketType::MediaSync) ? 9 : 5;
            const size_t length = data[at] | (data[at + 1] << 8);
            // The name is cut to what arrived: with at 5, a 12-byte packet claiming length 8
            // yields 5 bytes.
            seen.push_back(std::to_string(data[4]) + " " +
                           std::string(reinterpret_cast<char*>(data) + at + 2, std::min<size_t>(length, n - at - 2)));
        }
        return seen;
    }

    static std::string packet(SyncPacketType type, const std::string& file) {
        return std::to_string(int(type)) + " " + file;
    }

    const int port;
    int fd = -1;
    bool bound = false;
};
