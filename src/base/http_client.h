#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Bounds that every outbound request runs under, so that a slow, silent or
// hostile peer can neither hold a thread for long nor fill the memory.
struct HttpLimits {
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds totalTimeout{30000};
    size_t maxResponseBytes = 16 * 1024 * 1024;
};

// Cookies kept in memory and carried from the answers of one series of
// requests to the next requests of the series, as a browser session does.
// Not owned by the requests that name it, and it must outlive every
// transfer that names it.
class HttpCookieJar {
public:
    HttpCookieJar();
    ~HttpCookieJar();
    HttpCookieJar(const HttpCookieJar&) = delete;
    HttpCookieJar& operator=(const HttpCookieJar&) = delete;

    // Null when libcurl could not make the jar (logged); transfers that name
    // it then carry no cookies.
    CURLSH* handle() const { return share_.get(); }

private:
    struct ShareDeleter {
        void operator()(CURLSH* share) const { curl_share_cleanup(share); }
    };
    static void lockData(CURL*, curl_lock_data data, curl_lock_access, void* jar);
    static void unlockData(CURL*, curl_lock_data data, void* jar);

    // Transfers on several threads may share the jar; libcurl asks for one
    // lock per kind of shared data.
    std::mutex locks_[CURL_LOCK_DATA_LAST];
    std::unique_ptr<CURLSH, ShareDeleter> share_;
};

struct HttpRequest {
    std::string url;
    // Present: a POST with this body (empty is allowed); absent: a GET.
    std::optional<std::string> postData;
    HttpLimits limits;
    // Present: the request sends the jar's cookies and keeps those of the
    // answer in it.
    HttpCookieJar* cookies = nullptr;
};

// `status` is the HTTP status of a completed transfer, 0 when none completed
// (no connection, time-out, refused scheme, oversized body).
inline bool httpSucceeded(long status) { return status > 0 && status < 400; }

// True for what may stand between "http://" and the path of a device's URL:
// an IPv4 literal, a bracketed IPv6 literal or a host name, each with an
// optional port. Text that could carry credentials, a path, a query, a
// fragment or a second URL ('@', '/', '?', '#', blanks, control bytes) is
// refused, so that an address read from the network cannot steer a request.
bool isDeviceAddress(std::string_view address);

// `text` with every byte but letters, digits and "-._~" percent-encoded, for
// a query value or a path segment.
std::string urlEscape(std::string_view text);

// The URL with any "user:password@" removed, for log lines.
std::string urlForLog(const std::string& url);

// What of a response body goes into a log line: at most its first 1 KiB,
// escaped so that a server cannot forge lines; a longer body is marked as
// cut, with its length.
std::string bodyForLog(std::string_view body);

// One request on its own libcurl easy handle. Only http and https are spoken
// (a URL without a scheme means http, as device addresses are written).
// Redirects are not followed; their status is the answer.
class HttpTransfer {
public:
    explicit HttpTransfer(HttpRequest request);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // False when the handle could not be set up; that has been logged.
    bool valid() const { return valid_; }
    CURL* handle() const { return handle_.get(); }
    // The URL without credentials.
    const std::string& logUrl() const { return logUrl_; }

    // Runs the whole transfer on the calling thread; returns as finish().
    long perform();
    // Judges libcurl's result for this transfer and logs any failure. Returns
    // the HTTP status of a completed transfer, else 0 with the body emptied.
    long finish(CURLcode result);

    std::string& body() { return body_; }

private:
    struct EasyDeleter {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };

    bool setUp();
    const char* method() const { return request_.postData ? "POST" : "GET"; }
    static size_t onData(char* data, size_t size, size_t count, void* self);

    HttpRequest request_;
    std::string logUrl_;
    std::unique_ptr<CURL, EasyDeleter> handle_;
    std::string body_;
    bool tooLarge_ = false;
    bool valid_ = false;
    char error_[CURL_ERROR_SIZE] = {};
};

// Blocking transfers on the calling thread. True only when the transfer
// completed with an HTTP status below 400; `body` then holds the response.
// After a failed transfer `body` is empty; after an error status it holds the
// server's answer.
bool urlGet(const std::string& url, std::string& body);
bool urlGet(const std::string& url, std::string& body, const HttpLimits& limits);
bool urlPost(const std::string& url, const std::string& data, std::string& body);
bool urlPost(const std::string& url, const std::string& data, std::string& body,
             const HttpLimits& limits);
