/*
 * Reads the parts of a request: the path is split from the stored string, while arguments and
 * headers are fetched from the libmicrohttpd connection at each call.
 */
#include "http/http_request.h"

#include <microhttpd.h>

namespace httpserver {

std::vector<std::string> http_request::get_path_pieces() const {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        // "/vyrd/status" starts with an empty piece at index 0, which is skipped; then come 1 to
        // 5, "vyrd", and 6 to 12, "status".
        if (end > start) {
            pieces.emplace_back(path, start, end - start);
        }
        start = end + 1;
    }
    return pieces;
}

std::string http_request::get_arg(const std::string& key) const {
    const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, key.c_str());
    return value ? value : "";
}

std::string http_request::get_header(const std::string& name) const {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name.c_str());
    return value ? value : "";
}

std::string http_request::get_querystring() const {
    std::string query;
    MHD_get_connection_values(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* out, MHD_ValueKind, const char* key, const char* value) {
            std::string& text = *static_cast<std::string*>(out);
            text += text.empty() ? "?" : "&";
            text += key;
            if (value) {
                text += "=";
                text += value;
            }
            // MHD_YES asks for the next argument; MHD_NO would end the walk early.
            return MHD_YES;
        },
        &query);
    return query;
}

} // namespace httpserver
