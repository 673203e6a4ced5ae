#pragma once

#include <string>
#include <vector>

struct MHD_Connection;

namespace httpserver {

struct MhdCallbacks;

// One received request, valid only while the resource's handler runs: the
// headers and arguments are looked up in the connection on demand, so a
// request that reads none of them costs nothing extra.
class http_request {
public:
    http_request(const http_request&) = delete;
    http_request& operator=(const http_request&) = delete;

    // The decoded path without its query, with repeated and trailing slashes
    // removed ("/vyrd//status/" is "/vyrd/status").
    const std::string& get_path() const { return path; }
    // The path's segments: "/vyrd/status" gives {"vyrd", "status"}.
    std::vector<std::string> get_path_pieces() const;
    const std::string& get_method() const { return method; }
    // The body as received (empty when there is none).
    const std::string& get_content() const { return content; }
    // The first value of a query argument; empty when absent or valueless.
    std::string get_arg(const std::string& key) const;
    // "?key=value&key2=value2" from the decoded arguments, or empty.
    std::string get_querystring() const;
    // Empty when the header is absent; names are matched without case.
    std::string get_header(const std::string& name) const;

private:
    friend struct MhdCallbacks;
    http_request(MHD_Connection* connection, std::string path, std::string method, std::string content) :
        connection(connection), path(std::move(path)), method(std::move(method)), content(std::move(content)) {}

    MHD_Connection* connection;
    std::string path;
    std::string method;
    std::string content;
};

} // namespace httpserver
