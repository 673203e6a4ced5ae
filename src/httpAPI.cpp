#include "httpAPI.h"

#include "base/log.h"

APIServer::~APIServer() = default;

void APIServer::Init() {
    LogInfo(Loggers::HTTP, "The REST API is not available in this build\n");
}

void APIServer::periodicWork() {}
