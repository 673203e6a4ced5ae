// How closely a remote vyrd follows its master. Starts a master and a remote
// vyrd (the ones beside this program), each on a temporary media directory
// and recording its output with the recording test output, lets the master
// play one counter-pattern show, and compares the two recordings on the one
// monotonic clock of this machine:
//   - for every frame the remote sent, its frame number minus the number of
//     the frame the master had sent last at that instant: p50, p99 and worst
//     of the absolute difference, and how often each difference occurred;
//   - the time from the master's first frame of the show to the remote's.
// On loopback both daemons share this machine's network; across the veth
// pair the remote runs in a network namespace of its own, joined to the
// master's by a veth pair (needs root).
//
// Usage: remote_follow [--seconds N] [--fps F] [--network loopback,veth]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../tests/bridge/PeerNamespace.h"
#include "../tests/support/RemoteFollowRig.h"
#include "base/strings.h"

namespace {

struct Options {
    int seconds = 60;
    int fps = 40;
    std::vector<std::string> networks = {"loopback", "veth"};
};

std::string vyrdPath() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/vyrd";
}

void report(const std::string& network, const RemoteFollowRig& rig) {
    const std::vector<SentFrame> master = rig.masterSent();
    const std::vector<SentFrame> remote = rig.remoteSent();
    const std::vector<SentFrame> masterFrames = SequenceFrames(master);
    const std::vector<SentFrame> remoteFrames = SequenceFrames(remote);
    std::vector<int> differences = FrameDifferences(master, remote, rig.periodNs());
    if (masterFrames.empty() || remoteFrames.empty() || differences.empty()) {
        printf("%s: no frames to compare (master %zu, remote %zu)\n", network.c_str(), masterFrames.size(),
               remoteFrames.size());
        return;
    }
    std::map<int, size_t> histogram;
    for (int& d : differences) {
        histogram[d]++;
        d = std::abs(d);
    }
    printf("%s: %d s at %d fps, master sent %zu frames, remote %zu\n", network.c_str(), rig.show.seconds, rig.show.fps,
           masterFrames.size(), remoteFrames.size());
    printf("  |remote frame - master frame| at the same instant over %zu frames: p50 %d, p99 %d, worst %d\n",
           differences.size(), Percentile(differences, 50), Percentile(differences, 99),
           Percentile(differences, 100));
    printf("  differences (remote - master):");
    for (const auto& [difference, count] : histogram) {
        printf(" %+d: %zu", difference, count);
    }
    printf("\n");
    const double startMs = double(int64_t(remoteFrames.front().ns - masterFrames.front().ns)) / 1e6;
    printf("  master's first frame (%u) to the remote's first frame (%u): %.2f ms\n", masterFrames.front().frame,
           remoteFrames.front().frame, startMs);
    fflush(stdout);
}

bool play(RemoteFollowRig& rig, const std::string& network) {
    if (!rig.ready()) {
        fprintf(stderr, "%s: could not write the media directories\n", network.c_str());
        return false;
    }
    if (!rig.startMaster()) {
        fprintf(stderr, "%s: the master did not start its show:\n%s\n", network.c_str(), rig.master.log().c_str());
        return false;
    }
    if (!rig.waitForShowEnd()) {
        fprintf(stderr, "%s: the show did not end:\n%s\n", network.c_str(), rig.master.log().c_str());
        return false;
    }
    rig.master.sendCommand("Stop VYRD");
    rig.remote.sendCommand("Stop VYRD");
    rig.master.wait();
    rig.remote.wait();
    report(network, rig);
    return true;
}

bool runLoopback(const FollowShow& show) {
    RemoteFollowRig rig(vyrdPath(), show, "127.0.0.1");
    if (!rig.startRemote()) {
        fprintf(stderr, "loopback: the remote did not start:\n%s\n", rig.remote.console().c_str());
        return false;
    }
    return play(rig, "loopback");
}

bool runVeth(const FollowShow& show) {
    NetNamespace ns;
    if (!ns.active()) {
        printf("veth: skipped, needs root and network namespaces\n");
        return true;
    }
    PeerNamespace peer("bf", "10.214.0.1/24", "10.214.0.2/24");
    if (!peer.ok()) {
        fprintf(stderr, "veth: could not create the namespace and its veth pair\n");
        return false;
    }
    RemoteFollowRig rig(vyrdPath(), show, "10.214.0.2");
    bool remoteUp = false;
    peer.inside([&] { remoteUp = rig.startRemote(); }).join();
    if (!remoteUp) {
        fprintf(stderr, "veth: the remote did not start:\n%s\n", rig.remote.console().c_str());
        return false;
    }
    return play(rig, "veth");
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--seconds") {
            options.seconds = std::max(5, atoi(value.c_str()));
        } else if (arg == "--fps") {
            options.fps = atoi(value.c_str());
            if (options.fps < 1 || options.fps > 1000) {
                return false;
            }
        } else if (arg == "--network") {
            options.networks = split(value, ',');
        } else {
            return false;
        }
    }
    for (const std::string& network : options.networks) {
        if (network != "loopback" && network != "veth") {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        fprintf(stderr, "usage: %s [--seconds N] [--fps F] [--network loopback,veth]\n", argv[0]);
        return 2;
    }
    FollowShow show;
    show.seconds = options.seconds;
    show.fps = options.fps;
    for (const std::string& network : options.networks) {
        if (!(network == "veth" ? runVeth(show) : runLoopback(show))) {
            return 1;
        }
    }
    return 0;
}
