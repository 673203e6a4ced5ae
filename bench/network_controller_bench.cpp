// How long telling a device from its web page takes, with its documents
// served by a loopback server: for each fixture page of the detection tests,
// and for a 1 MiB page of digits holding every detector's marker (the page a
// backtracking matcher would recurse on once per digit; target: under 50 ms),
// and for 1 MiB of markers repeated back to back, where every occurrence
// costs an anchored match. Times include the requests each page causes.
//
// Usage: network_controller_bench [--runs N]

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/core/ControllerFixtures.h"
#include "../tests/support/FixtureHttpServer.h"
#include "NetworkController.h"
#include "base/log.h"

namespace {

struct Timing {
    double medianMs;
    double maxMs;
    std::string found;
};

Timing measure(FixtureHttpServer& server, const ControllerFixture& fixture, int runs) {
    std::vector<double> times;
    std::string found = "none";
    for (int i = 0; i < runs; i++) {
        server.serve(fixture.documents);
        auto start = std::chrono::steady_clock::now();
        auto controller = NetworkController::DetectControllerViaHTML(server.address(), fixture.page);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (controller) {
            found = controller->vendor + " " + std::to_string(controller->typeId);
        }
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back(), found};
}

// Each marker that leads to an expression, repeated until the page is 1 MiB.
std::string repeatedMarkersPage() {
    const std::string markers = "Controller Model AlphaPix 1 Port Ethernet to SPI Controller"
                                "Currently Installed Firmware Version:  Firmware Rev: DIYLEDExpress E1"
                                "Firmware Version:</th></td><td>\"css/tavrin\"/qelvo\"js/cntrlr_";
    std::string page;
    while (page.size() < 1024 * 1024) {
        page += markers;
    }
    return page;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 50;
    if (argc == 3 && strcmp(argv[1], "--runs") == 0 && atoi(argv[2]) > 0) {
        runs = atoi(argv[2]);
    } else if (argc != 1) {
        fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
        return 2;
    }
    // Missing documents are logged as warnings on every run.
    SetLogLevelComplex("error");
    curl_global_init(CURL_GLOBAL_ALL);
    FixtureHttpServer server;
    if (!server.running()) {
        fprintf(stderr, "cannot start the loopback server\n");
        return 1;
    }
    std::vector<ControllerFixture> fixtures = controllerFixtures();
    fixtures.push_back({"1 MiB of digits, every marker", digitsPageWithEveryMarker(), {}});
    fixtures.push_back({"1 MiB of repeated markers", repeatedMarkersPage(), {}});

    printf("%-52s %10s %10s  %s\n", "page", "median ms", "max ms", "found");
    for (const ControllerFixture& fixture : fixtures) {
        Timing timing = measure(server, fixture, runs);
        printf("%-52s %10.3f %10.3f  %s\n", fixture.name.c_str(), timing.medianMs, timing.maxMs,
               timing.found.c_str());
    }
    curl_global_cleanup();
    return 0;
}
