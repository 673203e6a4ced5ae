#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"

// A plain HTTP/1.1 server on a free loopback port, on a thread of its own,
// that answers GET requests from a table of documents (200 with the
// document, 404 for a target without one) and records the target of every
// request it reads, exactly as the client sent it ("/info?simple=1"). A
// target marked silent is read and recorded but never answered, until the
// documents change or the server ends. One connection is served at a time.
class FixtureHttpServer {
public:
    FixtureHttpServer() {
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        wake_.reset(eventfd(0, EFD_CLOEXEC));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (!listener_.valid() || !wake_.valid() ||
            bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_.get(), 16) != 0 ||
            getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FixtureHttpServer() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            (void)!write(wake_.get(), &one, sizeof(one));
            thread_.join();
        }
    }
    FixtureHttpServer(const FixtureHttpServer&) = delete;
    FixtureHttpServer& operator=(const FixtureHttpServer&) = delete;

    bool running() const { return port_ != 0; }
    // "127.0.0.1:<port>", as a device address is written.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Replaces the documents, forgets the recorded requests and closes the
    // connections left unanswered.
    void serve(std::map<std::string, std::string> documents, std::set<std::string> silent = {}) {
        std::lock_guard<std::mutex> guard(lock_);
        documents_ = std::move(documents);
        silent_ = std::move(silent);
        requests_.clear();
        unanswered_.clear();
    }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    void run() {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        while (poll(fds, 2, -1) >= 0 && !(fds[1].revents & POLLIN)) {
            if (fds[0].revents & POLLIN) {
                UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (client.valid()) {
                    answer(std::move(client));
                }
            }
        }
    }

    void answer(UniqueFd client) {
        std::string request = readHead(client.get());
        // "GET <target> HTTP/1.1"
        size_t targetStart = request.find(' ') + 1;
        size_t targetEnd = request.find(' ', targetStart);
        if (targetStart == 0 || targetEnd == std::string::npos) {
            return;
        }
        std::string target = request.substr(targetStart, targetEnd - targetStart);
        std::string status = "404 Not Found";
        std::string body = "no such document";
        {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(target);
            if (silent_.count(target)) {
                unanswered_.push_back(std::move(client));
                return;
            }
            if (auto found = documents_.find(target); found != documents_.end()) {
                status = "200 OK";
                body = found->second;
            }
        }
        std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        for (size_t sent = 0; sent < response.size();) {
            ssize_t n = send(client.get(), response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }

    // The request line and headers; GET requests carry no body.
    static std::string readHead(int fd) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd readable{fd, POLLIN, 0};
            if (poll(&readable, 1, 2000) <= 0) {
                break;
            }
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            head.append(buffer, static_cast<size_t>(n));
        }
        return head;
    }

    UniqueFd listener_;
    UniqueFd wake_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::map<std::string, std::string> documents_;
    std::set<std::string> silent_;
    std::vector<std::string> requests_;
    std::vector<UniqueFd> unanswered_;
    std::thread thread_;
};
