// Pixel overlay models in a running daemon: models from config/models.json
// over real HTTP, and another process meeting them through shared memory
// alone. The daemon serves its API on the fixed port, so it runs in a
// network namespace of its own.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "core/NetNamespace.h"
#include "http/HttpClient.h"
#include "overlays/ModelTestSupport.h"
#include "overlays/PixelOverlayModel.h"
#include "support/DaemonProcess.h"
#include "support/ParseJson.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputEntry.h"
#include "support/TestOutputRecords.h"

namespace {

constexpr int API_PORT = 32322;
constexpr int CHANNELS = 12;  // four pixels

HttpReply Api(const std::string& method, const std::string& path, const std::string& body = "") {
    return HttpRequest(method, LocalUrl(API_PORT, path), body);
}

struct PeerRun {
    int status = -1;
    std::string out;
};

// Runs the model peer (tests/support/ModelPeer.c), a process of its own.
PeerRun RunPeer(std::vector<std::string> args) {
    args.insert(args.begin(), VYR_BIN_DIR "/vyr-model-peer");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the peer. The copy dup2 makes on
    // standard output does not inherit the flag, so that one stays open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // Reached only if execv fails; _exit leaves without running the exit handlers copied from
        // the test process.
        _exit(127);
    }
    // The read loop ends only when no write end is open any more, this process's own included.
    close(pipeFds[1]);
    PeerRun run;
    char buffer[256];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) run.out.append(buffer, n);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Repeats the colour over all four pixels and sums it with the function used for test output, so
// that a record can be compared by checksum without storing its channels.
uint32_t ChecksumOf(int r, int g, int b) {
    std::vector<uint8_t> channels;
    for (int i = 0; i < CHANNELS / 3; i++) channels.insert(channels.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
    return TestOutputChecksum(channels.data(), CHANNELS);
}

// Polls every 50 ms and gives up after 400 tries, about 20 seconds plus the time the checks take.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 400; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class OverlaysDaemon : public ::testing::Test {
protected:
    // The daemon is not started here: the settings, the output and the model have to be on disk
    // before startDaemon runs.
    void SetUp() override {
        media.write("settings", DaemonProcess::syncPortSetting());
        Json::Value outputs;
        outputs["channelOutputs"].append(TestOutputEntry(0, CHANNELS, records));
        media.write("config/co-other.json", SaveJsonToString(outputs));
        Json::Value models;
        models["models"].append(ModelConfig(R"({"Name": "strip", "Type": "Channel", "StartChannel": 1,
                                                "ChannelCount": 12, "StringCount": 1, "StartCorner": "TL"})"));
        media.write("config/models.json", SaveJsonToString(models));
    }

    // Whether the last frame sent shows every pixel in this colour.
    bool lastFrameShows(int r, int g, int b) const {
        const std::vector<TestOutputRecord> all = ReadTestOutputRecords(records);
        // Goes from the newest record back to the first SendData, which alone decides. An earlier
        // frame in the wanted colour does not count, and without any frame the answer is false.
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->call == TestOutputCall::SendData) return it->checksum == ChecksumOf(r, g, b);
        }
        return false;
    }

    void startDaemon() {
        daemon.start({"-f"});
        // A failed ASSERT leaves only this function, so the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();
    }
    void stopDaemon() {
        ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
        EXPECT_EQ(daemon.wait(), 0);
    }

    // The daemon answers on the fixed API port inside this namespace.
    NetNamespace ns;
    TempMediaDir media;
    DaemonProcess daemon{media};
    const std::string records = media.file("records.bin");
    const std::string model = "strip-" + std::to_string(getpid());
    const std::string path = "/overlays/model/" + model;
};

TEST_F(OverlaysDaemon, AnotherProcessReadsAndDrawsWhatTheFramesShow) {
    REQUIRE_NET_NAMESPACE(ns);
    ASSERT_NO_FATAL_FAILURE(startDaemon());

    // What the daemon writes over HTTP is in the shared block at once.
    ASSERT_EQ(Api("PUT", path + "/fill", R"({"RGB": [1, 2, 3]})").code, 200);
    PeerRun read = RunPeer({"read", model, "12"});
    EXPECT_EQ(read.status, 0);
    // Four pixels of 1, 2, 3 printed as two hex digits per channel.
    EXPECT_EQ(read.out, "010203010203010203010203\n");

    // So far the colour was only in the model's block; it reaches the output once the model is
    // switched on.
    ASSERT_EQ(Api("PUT", path + "/state", R"({"State": 1})").code, 200);
    EXPECT_TRUE(WaitFor([&] { return lastFrameShows(1, 2, 3); }));

    // The peer draws into the overlay buffer the daemon made; a flush brings
    // its pixels into the frames.
    ASSERT_EQ(Api("PUT", path + "/flush").code, 200);
    PeerRun drawn = RunPeer({"draw", model, "9", "8", "7"});
    EXPECT_EQ(drawn.status, 0);
    EXPECT_EQ(drawn.out, "4x1\n");
    // Drawing by the peer leaves the model's state as it was.
    EXPECT_TRUE(ParseJson(Api("GET", path).body)["State"] == 1);
    ASSERT_EQ(Api("PUT", path + "/flush").code, 200);
    EXPECT_TRUE(WaitFor([&] { return lastFrameShows(9, 8, 7); }));
    // Run-length form puts a count before each colour: four equal pixels become 4, 9, 8, 7.
    EXPECT_EQ(ParseJson(Api("GET", path + "/data?rle=true").body), ParseJson("[4, 9, 8, 7]"));

    stopDaemon();
    // A regular stop has to remove both shared names, even though another process had used them.
    EXPECT_FALSE(SharedObjectExists(PixelOverlayModel::DATA_BLOCK_PREFIX + model));
    EXPECT_FALSE(SharedObjectExists(PixelOverlayModel::OVERLAY_BUFFER_PREFIX + model));
}

TEST_F(OverlaysDaemon, ModelsAndOverlaysOverHttp) {
    REQUIRE_NET_NAMESPACE(ns);
    ASSERT_NO_FATAL_FAILURE(startDaemon());

    Json::Value list = ParseJson(Api("GET", "/models").body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["Name"], model);
    EXPECT_EQ(ParseJson(Api("GET", "/models/" + model).body)["ChannelCount"], 12);
    EXPECT_EQ(Api("GET", "/models/none").code, 404);
    Json::Value status = ParseJson(Api("GET", "/overlays/models").body);
    EXPECT_EQ(ParseJson(Api("GET", "/overlays").body), status);
    ASSERT_EQ(status.size(), 1u);
    // Twelve channels on one string make four pixels of three channels.
    EXPECT_EQ(status[0]["Width"], 4);
    EXPECT_EQ(status[0]["State"], 0);
    EXPECT_EQ(status[0]["dataShared"], true);
    EXPECT_EQ(ParseJson(Api("GET", "/overlays/effects").body), ParseJson(R"(["Color Fade"])"));

    // A region, then the plain pixel data.
    ASSERT_EQ(Api("PUT", path + "/pixels", R"({"X": 1, "Width": 2, "RGB": [5, 6, 7, 0, 0, 9], "State": 2})").code,
              200);
    EXPECT_EQ(ParseJson(Api("GET", path + "/data").body), ParseJson("[0,0,0, 5,6,7, 0,0,9, 0,0,0]"));
    // Malformed requests and unknown names.
    struct Refused {
        const char* method;
        std::string target;
        const char* body;
        long code;
    } refused[] = {
        {"PUT", path + "/pixels", R"({"X": 3, "Width": 2, "RGB": [1, 1, 1, 1, 1, 1]})", 400},
        {"PUT", path + "/pixels", R"({"RGB": [1, 1]})", 400},
        {"PUT", path + "/state", R"({"State": 4})", 400},
        {"PUT", path + "/state", R"({"State": "on"})", 400},
        {"PUT", path + "/fill", R"({"RGB": [256, 0, 0]})", 400},
        {"PUT", path + "/effect", R"({"Effect": "Sparkle"})", 400},
        {"PUT", path + "/effect", R"({"Effect": "Color Fade", "Args": [1]})", 400},
        {"PUT", path + "/state", "{not json", 400},
        {"PUT", "/overlays/model/none/state", R"({"State": 1})", 404},
        {"PUT", path + "/dance", "", 404},
        {"POST", path + "/snapshot", R"({"File": "../x.png"})", 400},
        {"POST", path + "/snapshot", R"({"File": "x.svg"})", 400},
    };
    for (const Refused& r : refused) {
        HttpReply reply = Api(r.method, r.target, r.body);
        EXPECT_EQ(reply.code, r.code) << r.target << " " << r.body << ": " << reply.body;
        // Every refusal, the 404s included, also carries a JSON body that says so.
        EXPECT_EQ(ParseJson(reply.body)["Status"], "ERROR") << reply.body;
    }

    HttpReply saved = Api("POST", path + "/snapshot", R"({"File": "shot.png"})");
    ASSERT_EQ(saved.code, 200) << saved.body;
    EXPECT_EQ(ParseJson(saved.body)["File"], "shot.png");
    EXPECT_TRUE(std::filesystem::exists(media.file("images/shot.png")));

    // An effect runs from the main loop's timers and switches the model on.
    ASSERT_EQ(Api("PUT", path + "/effect", R"({"Effect": "Color Fade", "Args": ["#102030", "0", "60000", "0"]})").code,
              200);
    EXPECT_TRUE(WaitFor([&] { return lastFrameShows(0x10, 0x20, 0x30); }));
    status = ParseJson(Api("GET", path).body);
    EXPECT_EQ(status["effectRunning"], true);
    EXPECT_EQ(status["isActive"], true);

    stopDaemon();
}

TEST_F(OverlaysDaemon, AChangedModelsFileIsReloaded) {
    REQUIRE_NET_NAMESPACE(ns);
    ASSERT_NO_FATAL_FAILURE(startDaemon());

    Json::Value models;
    // The new file lists only the canvas, so the reload has to drop the strip as well as add a
    // model.
    models["models"].append(ModelConfig(R"({"Name": "canvas", "Type": "FB", "Width": 2, "Height": 2})"));
    // Replacing the file in one step keeps the running daemon from reading a half-written one.
    WriteFileAtomically(media.file("config/models.json"), SaveJsonToString(models));
    const std::string canvas = "canvas-" + std::to_string(getpid());
    EXPECT_TRUE(WaitFor([&] { return Api("GET", "/models/" + canvas).code == 200; }));
    // Checked once, without waiting: when the new model answers, the old one must already be gone,
    // together with its shared block.
    EXPECT_EQ(Api("GET", "/models/" + model).code, 404);
    EXPECT_FALSE(SharedObjectExists(PixelOverlayModel::DATA_BLOCK_PREFIX + model));

    stopDaemon();
}

} // namespace
