#pragma once

// The REST API on the loopback interface.
class APIServer {
public:
    APIServer() = default;
    ~APIServer();
    APIServer(const APIServer&) = delete;
    APIServer& operator=(const APIServer&) = delete;

    void Init();
    // Housekeeping, about once a second from the main loop.
    void periodicWork();
};
