/*
 * Fetches http and https URLs through libcurl, with helpers that check device addresses, escape
 * URL text and shorten or strip what goes to the log. The urlGet and urlPost functions build a
 * request and pass it to an HttpTransfer, whose constructor sets every option before perform runs
 * it. While the transfer runs, onData collects the body up to the limit; finish then turns
 * libcurl's result into an HTTP status, or 0 when there is no complete answer. A cookie jar, when
 * a request has one, lends its share handle to the transfer and does the locking that libcurl asks
 * for.
 */
#include "base/http_client.h"

#include <arpa/inet.h>

#include <cctype>
#include <new>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/strings.h"

namespace {

bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isPort(std::string_view text) {
    // The digit and length tests keep std::stoi from throwing. 99999 still gets past them and is
    // refused by the range check.
    if (!isDigits(text) || text.size() > 5) {
        return false;
    }
    int port = std::stoi(std::string(text));
    return port > 0 && port <= 65535;
}

// Letters, digits, '-' and '_' in dot-separated labels of 1 to 63
// characters. A name whose last label is all digits is no name in the DNS,
// so it must be a complete IPv4 literal.
bool isHostNameOrIPv4(std::string_view host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    std::string_view lastLabel;
    // Walks the labels from left to right and leaves the last one in lastLabel for the test after
    // the loop. Empty labels are refused, so "a..b" and a trailing dot both fail.
    for (std::string_view rest = host;;) {
        size_t dot = rest.find('.');
        lastLabel = rest.substr(0, dot);
        bool labelOk = !lastLabel.empty() && lastLabel.size() <= 63;
        for (unsigned char c : lastLabel) {
            // The test against 0x80 keeps the result independent of the locale, in which isalnum
            // might accept further bytes.
            labelOk = labelOk && ((c < 0x80 && std::isalnum(c)) || c == '-' || c == '_');
        }
        if (!labelOk) {
            return false;
        }
        if (dot == std::string_view::npos) {
            break;
        }
        rest = rest.substr(dot + 1);
    }
    in_addr v4{};
    return !isDigits(lastLabel) || inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
}

bool isIPv6Literal(std::string_view host) {
    in6_addr v6{};
    return inet_pton(AF_INET6, std::string(host).c_str(), &v6) == 1;
}

} // namespace

bool isDeviceAddress(std::string_view address) {
    // Brackets are handled first because an IPv6 literal itself holds colons. In "[::1]:8080" the
    // bracket closes at index 4, so the three characters "::1" are checked as the address and
    // "8080" as the port.
    if (!address.empty() && address.front() == '[') {
        size_t close = address.find(']');
        if (close == std::string_view::npos || !isIPv6Literal(address.substr(1, close - 1))) {
            return false;
        }
        std::string_view rest = address.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
    }
    // The first colon has to start the port. An IPv6 address without brackets therefore fails:
    // "fe80::1" would have the port ":1".
    size_t colon = address.find(':');
    if (colon != std::string_view::npos && !isPort(address.substr(colon + 1))) {
        return false;
    }
    return isHostNameOrIPv4(address.substr(0, colon));
}

std::string urlEscape(std::string_view text) {
    // libcurl reads a length of 0 as "up to the terminating NUL", which a
    // view need not have.
    if (text.empty()) {
        return {};
    }
    // libcurl ignores the handle when escaping.
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
    if (!escaped) {
        throw std::bad_alloc();
    }
    // Copies the text before the unique_ptr gives libcurl's buffer back through curl_free.
    return escaped.get();
}

HttpCookieJar::HttpCookieJar() : share_(curl_share_init()) {
    // A failed curl_share_init counts as the first error, so no option is set on a null handle.
    // The same goes for the options: after one fails the rest are skipped and its code is kept for
    // the log.
    CURLSHcode result = share_ ? CURLSHE_OK : CURLSHE_NOMEM;
    auto set = [&](CURLSHoption option, auto value) {
        if (result == CURLSHE_OK) {
            result = curl_share_setopt(share_.get(), option, value);
        }
    };
    set(CURLSHOPT_LOCKFUNC, &HttpCookieJar::lockData);
    set(CURLSHOPT_UNLOCKFUNC, &HttpCookieJar::unlockData);
    set(CURLSHOPT_USERDATA, this);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    if (result != CURLSHE_OK) {
        LogErr(Loggers::HTTP, "Unable to keep cookies between requests (%s); each request goes without them\n",
               curl_share_strerror(result));
        // Without the share handle, setUp leaves cookies out of the transfer and requests still
        // work.
        share_.reset();
    }
}

HttpCookieJar::~HttpCookieJar() = default;

void HttpCookieJar::lockData(CURL*, curl_lock_data data, curl_lock_access, void* jar) {
    // There is one lock for each kind of data, chosen by libcurl's own number for it. The
    // requested access mode is ignored, so readers exclude each other too. The jar was registered
    // by its address and must not move while transfers use it.
    static_cast<HttpCookieJar*>(jar)->locks_[data].lock();
}

void HttpCookieJar::unlockData(CURL*, curl_lock_data data, void* jar) {
    static_cast<HttpCookieJar*>(jar)->locks_[data].unlock();
}

std::string urlForLog(const std::string& url) {
    size_t authorityStart = 0;
    size_t scheme = url.find("://");
    // A "://" inside the path or query of a scheme-less URL is no scheme.
    if (scheme != std::string::npos && url.find_first_of("/?#") > scheme) {
        authorityStart = scheme + 3;
    }
    size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) {
        authorityEnd = url.size();
    }
    std::string_view authority(url.data() + authorityStart, authorityEnd - authorityStart);
    // The last '@' ends the user part even when a password holds an '@'.
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return url;
    }
    return url.substr(0, authorityStart) + url.substr(authorityStart + at + 1);
}

// The limit counts bytes of the body before escaping. A body of 1024 bytes is logged whole; one of
// 5000 is cut to its first 1024, followed by "... (5000 bytes in all)".
std::string bodyForLog(std::string_view body) {
    constexpr size_t LOGGED_BYTES = 1024;
    if (body.size() <= LOGGED_BYTES) {
        return escapeForLog(body);
    }
    return escapeForLog(body.substr(0, LOGGED_BYTES)) + "... (" + std::to_string(body.size()) + " bytes in all)";
}

// The log URL is taken from request_, because the parameter has already been moved from; request_
// must therefore be declared before logUrl_.
HttpTransfer::HttpTransfer(HttpRequest request)
    : request_(std::move(request)), logUrl_(urlForLog(request_.url)) {
    valid_ = setUp();
}

HttpTransfer::~HttpTransfer() = default;

// The handle receives pointers to this object and its error buffer, so the transfer must stay at
// its address for as long as the handle is used.
bool HttpTransfer::setUp() {
    handle_.reset(curl_easy_init());
    if (!handle_) {
        LogErr(Loggers::HTTP, "Unable to create an HTTP transfer for %s (out of memory?)\n",
               logUrl_.c_str());
        return false;
    }
    CURL* handle = handle_.get();
    CURLcode result = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        // After the first failure the remaining options are skipped, so the single check at the
        // end reports the option error that came first.
        if (result == CURLE_OK) {
            result = curl_easy_setopt(handle, option, value);
        }
    };
    set(CURLOPT_ERRORBUFFER, error_);
    // libcurl's time-outs would otherwise use SIGALRM, which is not safe in
    // a threaded program.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Should following redirects ever be switched on, they stay on the web.
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_DEFAULT_PROTOCOL, "http");
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.limits.connectTimeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_.limits.totalTimeout.count()));
    // Refuses early when the server announces a larger body; onData catches
    // bodies of unannounced length.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request_.limits.maxResponseBytes));
    set(CURLOPT_WRITEFUNCTION, &HttpTransfer::onData);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_PRIVATE, this);
    if (request_.cookies && request_.cookies->handle()) {
        set(CURLOPT_SHARE, request_.cookies->handle());
        // The empty name starts the cookie engine without reading a file.
        set(CURLOPT_COOKIEFILE, "");
    }
    // Presence decides, not length: empty data still makes a POST. libcurl does not copy the
    // bytes, so they must stay unchanged in request_ until the transfer ends. The explicit size
    // lets them contain NULs.
    if (request_.postData) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.postData->size()));
        set(CURLOPT_POSTFIELDS, request_.postData->data());
    }
    if (result != CURLE_OK) {
        LogErr(Loggers::HTTP, "Unable to set up the %s request for %s: %s\n", method(),
               logUrl_.c_str(), curl_easy_strerror(result));
        return false;
    }
    return true;
}

size_t HttpTransfer::onData(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<HttpTransfer*>(self);
    size_t bytes = size * count;
    // Comparing with the room left avoids a sum that could overflow, and the difference cannot
    // wrap because the body never grows past the limit. With a limit of 1000 and 900 bytes held,
    // 100 more fit and 101 end the transfer.
    if (bytes > transfer->request_.limits.maxResponseBytes - transfer->body_.size()) {
        transfer->tooLarge_ = true;
        return 0;  // anything but `bytes` makes libcurl abandon the transfer
    }
    transfer->body_.append(data, bytes);
    return bytes;
}

long HttpTransfer::perform() {
    if (!valid_) {
        // setUp has already logged the reason; 0 is no HTTP status, so it cannot be confused with
        // an answer.
        return 0;
    }
    return finish(curl_easy_perform(handle_.get()));
}

long HttpTransfer::finish(CURLcode result) {
    // An announced size over the limit arrives as CURLE_FILESIZE_EXCEEDED. One discovered while
    // reading looks like an ordinary write error to libcurl, so onData's flag is tested before the
    // general failure branch.
    if (tooLarge_ || result == CURLE_FILESIZE_EXCEEDED) {
        LogWarn(Loggers::HTTP,
                "%s %s: the response is larger than the limit of %zu bytes; transfer abandoned\n",
                method(), logUrl_.c_str(), request_.limits.maxResponseBytes);
        body_.clear();
        return 0;
    }
    if (result != CURLE_OK) {
        // The error buffer usually says more than the code's generic text, but libcurl may leave
        // it empty.
        const char* reason = error_[0] ? error_ : curl_easy_strerror(result);
        if (result == CURLE_UNSUPPORTED_PROTOCOL) {
            LogWarn(Loggers::HTTP, "%s %s refused: only http and https URLs are fetched (%s)\n",
                    method(), logUrl_.c_str(), reason);
        } else {
            LogWarn(Loggers::HTTP, "%s %s failed: %s\n", method(), logUrl_.c_str(), reason);
        }
        // A transfer can fail halfway; clearing the body keeps a partial answer from the caller.
        body_.clear();
        return 0;
    }
    long status = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
    // An error status such as 404 is logged but still returned, and the body is kept, so the
    // caller can read the server's explanation.
    if (!httpSucceeded(status)) {
        LogWarn(Loggers::HTTP, "%s %s answered with HTTP status %ld\n", method(), logUrl_.c_str(),
                status);
    }
    return status;
}

namespace {

bool fetch(HttpRequest request, std::string& body) {
    HttpTransfer transfer(std::move(request));
    long status = transfer.perform();
    // Replaces the caller's string on failure too: it becomes empty after a failed transfer and
    // holds the server's text after an error status.
    body = std::move(transfer.body());
    return httpSucceeded(status);
}

} // namespace

bool urlGet(const std::string& url, std::string& body) {
    return urlGet(url, body, HttpLimits{});
}

bool urlGet(const std::string& url, std::string& body, const HttpLimits& limits) {
    // The missing post data is what makes this a GET.
    return fetch(HttpRequest{url, std::nullopt, limits}, body);
}

bool urlPost(const std::string& url, const std::string& data, std::string& body) {
    return urlPost(url, data, body, HttpLimits{});
}

bool urlPost(const std::string& url, const std::string& data, std::string& body,
             const HttpLimits& limits) {
    return fetch(HttpRequest{url, data, limits}, body);
}
