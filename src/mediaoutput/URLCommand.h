#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "commands/Commands.h"

// "URL": fetches args[0] with a GET, or posts args[2] when args[1] is exactly
// "POST" (a missing or empty method means GET). It answers at once; the
// result follows the transfer.
class URLCommand : public Command {
public:
    URLCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// One transfer on a multi handle of its own, under HttpTransfer's limits
// (http and https only, connect and total time-outs, a cap on the response).
// Nothing is fetched before the first isDone, and isDone never waits: each
// call does what the network allows at that moment. Once done, get() is the
// response body (empty when the transfer failed, which is logged) and
// contentType() the response's Content-Type, text/plain without one.
// isError() says the transfer could not be set up or driven at all.
//
// A result dropped before its transfer has ended gives it about a second
// more in the destructor, so a request sent and forgotten still goes out.
class CURLResult : public Command::Result {
public:
    explicit CURLResult(const std::vector<std::string>& args);
    ~CURLResult() override;

    bool isDone() override;
    bool isError() const override;

private:
    struct MultiDeleter {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };

    static constexpr std::chrono::milliseconds LAST_WAIT{1000};

    void advance();
    void finishBeforeDrop();
    // Gives up a transfer libcurl can no longer drive; the result is in error.
    void abandon(const char* reason);
    void detach();

    // Declared before the multi handle, so that it is freed after it.
    std::unique_ptr<HttpTransfer> transfer_;
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    bool done_ = false;
};
