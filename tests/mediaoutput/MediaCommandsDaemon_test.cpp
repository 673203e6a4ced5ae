// A running daemon applies its volume setting and answers the volume and
// URL commands on its command socket.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/DaemonProcess.h"
#include "support/LoopbackHttp.h"
#include "support/TempMediaDir.h"

namespace {

// One daemon run goes through all steps, and their order matters: the volume command is relative
// to the 40 from the settings.
TEST(MediaCommandsDaemon, VolumeAndURLCommandsReachTheCardAndTheServer) {
    TempMediaDir media;
    // The media directory is the fixture tree too: its amixer records runs.
    std::filesystem::create_directories(media.file("usr/bin"));
    // Each run appends one line with every argument in its own brackets, so a wrongly split
    // argument would show.
    media.write("usr/bin/amixer", "#!/bin/sh\nline=''\nfor a; do line=\"$line[$a]\"; done\nprintf '%s\\n' \"$line\" >> \"" +
                                      media.file("amixer.log") + "\"\n");
    // The daemon can run the script only with its execute bit set.
    chmod(media.file("usr/bin/amixer").c_str(), 0755);
    media.write("settings", DaemonProcess::syncPortSetting() +
                                "AudioOutput = \"1\"\nAudioMixerDevice = \"Speaker\"\nvolume = \"40\"\n");
    RecordingHttpServer server;
    ASSERT_TRUE(server.running());

    DaemonProcess daemon(media);
    // The child gets its environment when it is started, so the variable is needed only around
    // start().
    setenv("VYR_SYSROOT", media.path().c_str(), 1);
    daemon.start({"-f"});
    unsetenv("VYR_SYSROOT");
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();
    EXPECT_TRUE(daemon.waitForFile("amixer.log", "[set][-c][1][Speaker][--][40.00%]"));

    ASSERT_TRUE(daemon.sendCommand("Volume Decrease,15"));
    // 40 - 15 = 25.
    EXPECT_TRUE(daemon.waitForFile("amixer.log", "[set][-c][1][Speaker][--][25.00%]"));

    ASSERT_TRUE(daemon.sendCommand("URL," + server.url("/hook") + ",POST,on"));
    // An accepted command does not mean that the request has arrived yet. This polls for up to 400
    // * 50 ms = 20 s and ends with the first request.
    for (int i = 0; i < 400 && server.requests().empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, "on");

    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
}

} // namespace
