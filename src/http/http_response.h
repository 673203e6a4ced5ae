#pragma once

#include <string>

namespace httpserver {

// What a resource answers: an HTTP status, a content type and a body.
class http_response {
public:
    http_response(int response_code, std::string content_type) :
        response_code(response_code), content_type(std::move(content_type)) {}
    virtual ~http_response() = default;
    http_response(const http_response&) = delete;
    http_response& operator=(const http_response&) = delete;

    int get_response_code() const { return response_code; }
    const std::string& get_content_type() const { return content_type; }
    virtual const std::string& get_content() const = 0;

private:
    int response_code;
    std::string content_type;
};

// A reply whose whole body is one text.
class string_response : public http_response {
public:
    explicit string_response(std::string content, int response_code = 200,
                             std::string content_type = "text/plain") :
        http_response(response_code, std::move(content_type)), content(std::move(content)) {}

    const std::string& get_content() const override { return content; }

private:
    std::string content;
};

} // namespace httpserver
