#pragma once

// The HTTP server layer: resources, requests, responses and the server.
#include "http/http_request.h"
#include "http/http_resource.h"
#include "http/http_response.h"
#include "http/webserver.h"
