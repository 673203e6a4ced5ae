/*
 * Supplies the 405 reply that methods without an override end in.
 */
#include "http/http_resource.h"

namespace httpserver {

std::shared_ptr<http_response> http_resource::render(const http_request& request) {
    return std::make_shared<string_response>("Method Not Allowed", 405);
}

} // namespace httpserver
