#pragma once

#include <memory>

#include "http/http_request.h"
#include "http/http_response.h"

namespace httpserver {

// A handler mounted on the server at a path. Each render_* answers its HTTP
// method; the ones a resource does not override fall back to render(),
// which refuses with 405. Handlers run on the server's worker threads,
// several at once, so a resource must be thread-safe. An exception thrown by
// a handler becomes a 500 reply.
class http_resource {
public:
    virtual ~http_resource() = default;
    http_resource(const http_resource&) = delete;
    http_resource& operator=(const http_resource&) = delete;

    virtual std::shared_ptr<http_response> render(const http_request& request);
    virtual std::shared_ptr<http_response> render_GET(const http_request& request) { return render(request); }
    virtual std::shared_ptr<http_response> render_POST(const http_request& request) { return render(request); }
    virtual std::shared_ptr<http_response> render_PUT(const http_request& request) { return render(request); }
    virtual std::shared_ptr<http_response> render_DELETE(const http_request& request) { return render(request); }

protected:
    http_resource() = default;
};

} // namespace httpserver
