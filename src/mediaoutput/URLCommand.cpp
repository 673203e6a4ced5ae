/*
 * Runs an HTTP request as a command whose result is polled. run only builds a CURLResult, whose
 * constructor sets up the transfer; each isDone call then lets advance drive libcurl one step, and
 * the last step stores the body and content type. The result is in error whenever the transfer or
 * the multi handle is missing, so every failure path leaves at least one of them empty. The
 * destructor gives an unfinished transfer a limited last chance.
 */
#include "mediaoutput/URLCommand.h"

#include <algorithm>
#include <optional>

#include "base/log.h"

URLCommand::URLCommand() : Command("URL") {
    args.push_back(CommandArg("name", "string", "URL"));
    args.push_back(CommandArg("method", "string", "Method").setContentList({"GET", "POST"}).setDefaultValue("GET"));
    args.push_back(CommandArg("data", "string", "Post Data"));
}

std::unique_ptr<Command::Result> URLCommand::run(const std::vector<std::string>& args) {
    return std::make_unique<CURLResult>(args);
}

CURLResult::CURLResult(const std::vector<std::string>& args) {
    if (args.empty()) {
        LogErr(Loggers::Command, "URL command run without a URL; it needs the URL as its first argument\n");
        return;
    }
    LogDebug(Loggers::Command, "URL: \"%s\"\n", urlForLog(args[0]).c_str());
    std::optional<std::string> postData;
    if (args.size() > 1 && args[1] == "POST") {
        // A POST without a third argument still sets postData, to an empty string; for any other
        // method it stays unset.
        postData = args.size() > 2 ? args[2] : "";
    }
    auto transfer = std::make_unique<HttpTransfer>(HttpRequest{args[0], std::move(postData), {}});
    if (!transfer->valid()) {
        return;  // HttpTransfer has said why
    }
    multi_.reset(curl_multi_init());
    CURLMcode added = multi_ ? curl_multi_add_handle(multi_.get(), transfer->handle()) : CURLM_OUT_OF_MEMORY;
    if (added != CURLM_OK) {
        LogErr(Loggers::Command, "URL %s not fetched: no transfer could be started (%s)\n",
               transfer->logUrl().c_str(), curl_multi_strerror(added));
        multi_.reset();
        return;
    }
    // Stored only after the handle was added, so detach does not remove one the multi handle never
    // had.
    transfer_ = std::move(transfer);
}

CURLResult::~CURLResult() {
    if (!isError() && !done_) {
        finishBeforeDrop();
    }
    // libcurl requires an easy handle to be taken off its multi handle before either is freed.
    detach();
}

bool CURLResult::isError() const {
    return !transfer_ || !multi_;
}

bool CURLResult::isDone() {
    if (!isError() && !done_) {
        advance();
    }
    return isError() || done_;
}

void CURLResult::advance() {
    int running = 0;
    CURLMcode performed = curl_multi_perform(multi_.get(), &running);
    if (performed != CURLM_OK) {
        abandon(curl_multi_strerror(performed));
        return;
    }
    if (running > 0) {
        return;
    }
    int queued = 0;
    CURLMsg* message = curl_multi_info_read(multi_.get(), &queued);
    if (!message || message->msg != CURLMSG_DONE) {
        return;
    }
    transfer_->finish(message->data.result);
    char* type = nullptr;
    // The pointer belongs to the easy handle and is null when the response had no such header.
    if (curl_easy_getinfo(transfer_->handle(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
        m_contentType = type;
    }
    m_result = std::move(transfer_->body());
    done_ = true;
}

void CURLResult::finishBeforeDrop() {
    const auto deadline = std::chrono::steady_clock::now() + LAST_WAIT;
    // Also ends when advance abandons the transfer, because isDone is true for a result in error.
    while (!isDone()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            LogWarn(Loggers::Command, "URL %s was still unanswered %lld ms after its result was dropped; abandoned\n",
                    transfer_->logUrl().c_str(), (long long)LAST_WAIT.count());
            return;
        }
        // Returns as soon as the transfer has something to do.
        curl_multi_poll(multi_.get(), nullptr, 0, (int)std::min<long long>(left.count(), 100), nullptr);
    }
}

// The order matters: the log line and the body need transfer_, and detach needs both handles, so
// the resets come last.
void CURLResult::abandon(const char* reason) {
    LogErr(Loggers::Command, "URL %s abandoned: %s\n", transfer_->logUrl().c_str(), reason);
    m_result = std::move(transfer_->body());
    detach();
    multi_.reset();
    transfer_.reset();
}

void CURLResult::detach() {
    if (multi_ && transfer_) {
        curl_multi_remove_handle(multi_.get(), transfer_->handle());
    }
}
