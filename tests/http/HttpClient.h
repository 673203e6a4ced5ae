/*
 * Sends a single blocking HTTP request and returns status, content type and body by value. Each
 * call sets up and frees its own curl handle, so calls share no connection or state. A failed
 * exchange shows as code 0.
 */
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

// One HTTP exchange through libcurl, the way any outside client makes it.
struct HttpReply {
    long code = 0;  // 0 when the exchange failed
    std::string contentType;
    std::string body;
};

inline HttpReply HttpRequest(const std::string& method, const std::string& url, const std::string& body = "",
                             const std::vector<std::string>& headers = {}) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    if (!curl) {
        return reply;
    }
    curl_slist* headerList = nullptr;
    for (const std::string& header : headers) {
        headerList = curl_slist_append(headerList, header.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // Keeps libcurl from using signals for time-outs, which matters in tests that run several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!body.empty()) {
        // libcurl keeps this pointer without copying, so body must live until the transfer is
        // done. The explicit size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size());
    }
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.code);
        char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        // The type is null when the reply has no such header, and its memory belongs to the
        // handle, so it is copied before the clean-up.
        reply.contentType = type ? type : "";
    }
    curl_slist_free_all(headerList);
    curl_easy_cleanup(curl);
    return reply;
}

inline std::string LocalUrl(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}
