/*
 * Moves each HTTP transfer from a queue, through libcurl's multi handle, to its callback. Adding a
 * transfer touches just the locked queue; a pass of doProcessCurls takes the queue over, advances
 * what is active, gathers what ended in a local list and then runs the callbacks. A transfer that
 * cannot start or is cut off by a libcurl error takes the same route with status 0, so its caller
 * still hears of it. Shutdown is the exception: releaseAll drops transfers silently.
 */
#include "base/CurlManager.h"

#include <utility>

#include "base/log.h"

CurlManager CurlManager::INSTANCE;

CurlManager::~CurlManager() { releaseAll(); }

void CurlManager::addCURL(HttpRequest request, Callback callback) {
    auto transfer = std::make_unique<HttpTransfer>(std::move(request));
    std::lock_guard<std::mutex> lock(queueLock_);
    queued_.push_back(Pending{std::move(transfer), std::move(callback)});
    // Raised while the lock is held, so the driving thread cannot take this transfer and lower the
    // count before it has been raised.
    pending_.fetch_add(1, std::memory_order_release);
}

void CurlManager::doProcessCurls() {
    std::vector<Done> done;
    startQueued(done);
    if (!active_.empty()) {
        int running = 0;
        CURLMcode result = curl_multi_perform(multi_.get(), &running);
        if (result == CURLM_OK) {
            collectDone(done);
        } else {
            LogErr(Loggers::HTTP, "libcurl stopped the HTTP transfers (%s); %zu of them failed\n",
                   curl_multi_strerror(result), active_.size());
            failActive(done);
        }
    }
    // Callbacks run without any lock so that they may add transfers.
    for (Done& transfer : done) {
        transfer.callback(transfer.status, transfer.body);
        // Lowered after the callback returns. If the callback adds a follow-up transfer, the count
        // goes from 1 to 2 to 1 and does not touch 0 in between.
        pending_.fetch_sub(1, std::memory_order_release);
    }
}

void CurlManager::startQueued(std::vector<Done>& done) {
    std::vector<Pending> queued;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        // Swapping empties the shared queue in one step, so threads that add transfers do not wait
        // for the libcurl calls below.
        queued.swap(queued_);
    }
    if (queued.empty()) {
        return;
    }
    // Created with the first batch. If that fails, this batch completes with status 0 and the next
    // one tries again.
    if (!multi_) {
        multi_.reset(curl_multi_init());
        if (!multi_) {
            LogErr(Loggers::HTTP,
                   "Unable to create the libcurl multi handle (out of memory?); %zu HTTP "
                   "transfers failed\n",
                   queued.size());
        }
    }
    for (Pending& pending : queued) {
        if (!pending.transfer->valid() || !multi_) {
            complete(pending, 0, done);  // the reason is logged already
            continue;
        }
        CURL* handle = pending.transfer->handle();
        CURLMcode result = curl_multi_add_handle(multi_.get(), handle);
        if (result != CURLM_OK) {
            LogErr(Loggers::HTTP, "Unable to start the HTTP transfer of %s: %s\n",
                   pending.transfer->logUrl().c_str(), curl_multi_strerror(result));
            complete(pending, 0, done);
            continue;
        }
        // Keyed by the easy handle, which is how collectDone finds the transfer again from
        // libcurl's message.
        active_.emplace(handle, std::move(pending));
    }
}

void CurlManager::collectDone(std::vector<Done>& done) {
    int messagesLeft = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &messagesLeft)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // The message dies with the removal below; keep what it says.
        CURL* handle = message->easy_handle;
        CURLcode result = message->data.result;
        curl_multi_remove_handle(multi_.get(), handle);
        auto found = active_.find(handle);
        if (found == active_.end()) {
            continue;
        }
        long status = found->second.transfer->finish(result);
        complete(found->second, status, done);
        active_.erase(found);
    }
}

void CurlManager::failActive(std::vector<Done>& done) {
    for (auto& [handle, pending] : active_) {
        curl_multi_remove_handle(multi_.get(), handle);
        complete(pending, 0, done);
    }
    active_.clear();
}

void CurlManager::complete(Pending& pending, long status, std::vector<Done>& done) {
    // The body and the callback are moved out, so afterwards the entry is fit just to be
    // discarded.
    std::string body = status ? std::move(pending.transfer->body()) : std::string();
    done.push_back(Done{std::move(pending.callback), status, std::move(body)});
}

int CurlManager::releaseAll() {
    std::vector<Pending> queued;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        queued.swap(queued_);
    }
    // Counted before the containers are cleared, as the pending count must fall by exactly this
    // number. A second call, from the destructor after Cleanup, finds nothing and returns 0.
    int dropped = static_cast<int>(queued.size() + active_.size());
    for (auto& [handle, pending] : active_) {
        curl_multi_remove_handle(multi_.get(), handle);
    }
    // Easy handles go before the multi handle they belonged to.
    active_.clear();
    queued.clear();
    multi_.reset();
    pending_.fetch_sub(dropped, std::memory_order_release);
    return dropped;
}

void CurlManager::Cleanup() {
    int dropped = releaseAll();
    if (dropped > 0) {
        LogInfo(Loggers::HTTP, "Abandoned %d unfinished HTTP transfers at shutdown\n", dropped);
    }
}
