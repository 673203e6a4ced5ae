#pragma once

#include "http/httpserver.h"

// The pixel overlay models over HTTP (see PixelOverlayManager):
//   GET  /models                         every model's configuration
//   GET  /models/<name>                  one model's configuration
//   GET  /overlays, /overlays/models     every model's status
//   GET  /overlays/effects               the names of the overlay effects
//   GET  /overlays/model/<name>          one model's status
//   GET  /overlays/model/<name>/data     its pixels, 3 values each; with
//                                        ?rle=true as [count, r, g, b] runs
//   PUT  /overlays/model/<name>/state    {"State": 0-3}
//   PUT  /overlays/model/<name>/fill     {"RGB": [r, g, b]}
//   PUT  /overlays/model/<name>/clear
//   PUT  /overlays/model/<name>/pixels   {"X", "Y", "Width", "Height", "RGB": [...],
//                                        "State": how to write, 1 by default}
//   PUT  /overlays/model/<name>/flush    the overlay buffer into the model
//   PUT  /overlays/model/<name>/effect   {"Effect": name, "Args": [...], "AutoEnable": "true"}
//   POST /overlays/model/<name>/snapshot {"File": "name.png"}, or no body for a
//                                        dated name; saved in <media>/images
// Changes answer {"Status": "OK", ...}; an unknown model or path is 404, a
// malformed request 400, both with a JSON error document.
class ModelsResource : public httpserver::http_resource {
public:
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override;
};

class OverlaysResource : public httpserver::http_resource {
public:
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& request) override;
};
