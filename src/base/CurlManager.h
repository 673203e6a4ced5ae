#pragma once

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_client.h"

// Asynchronous HTTP transfers on one libcurl multi handle, advanced by the
// main loop so that no thread waits on the network. Any thread may add a
// transfer; doProcessCurls and Cleanup belong to the one thread that drives
// the transfers (the main thread in the daemon), and callbacks run there.
class CurlManager {
public:
    // `status` and the body as HttpTransfer::finish gives them: the HTTP
    // status of a completed transfer, 0 with an empty body when none completed.
    using Callback = std::function<void(long status, const std::string& body)>;

    static CurlManager INSTANCE;

    CurlManager() = default;
    ~CurlManager();
    CurlManager(const CurlManager&) = delete;
    CurlManager& operator=(const CurlManager&) = delete;

    void addCURL(HttpRequest request, Callback callback);

    // Transfers added and not yet called back; cheap enough to poll on every
    // pass of the main loop.
    int pendingCount() const { return pending_.load(std::memory_order_acquire); }

    // Advances every transfer without waiting and calls back the finished ones.
    void doProcessCurls();

    // Abandons the unfinished transfers without calling them back and frees
    // the multi handle. Call before curl_global_cleanup.
    void Cleanup();

private:
    struct Pending {
        std::unique_ptr<HttpTransfer> transfer;
        Callback callback;
    };
    struct Done {
        Callback callback;
        long status;
        std::string body;
    };
    struct MultiDeleter {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };

    void startQueued(std::vector<Done>& done);
    void collectDone(std::vector<Done>& done);
    void failActive(std::vector<Done>& done);
    static void complete(Pending& pending, long status, std::vector<Done>& done);
    // Drops every transfer without calling back; returns how many there were.
    int releaseAll();

    std::mutex queueLock_;
    std::vector<Pending> queued_;  // added; not yet on the multi handle

    // Only the driving thread touches these.
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    std::map<CURL*, Pending> active_;

    std::atomic<int> pending_{0};
};
