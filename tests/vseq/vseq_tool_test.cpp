/*
 * Tests the vseq command line tool from outside, as a separate process. Each test runs the tool
 * through runTool, which returns its exit status and both output streams, and then compares these
 * with what VSEQFile reads back from the file just written. The tests cover a full create, info
 * and frame round trip, the other patterns, and the exit codes and messages for bad input. All
 * files live in the fixture's folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "base/files.h"
#include "vseq/VSEQFile.h"
#include "vseq/VSEQTriggers.h"
#include "vseq/VSEQTestFiles.h"

namespace {

struct ToolRun {
    // Stays -1 when fork or waitpid fails or a signal ends the tool, so such a run matches none of
    // the exit codes the tests expect.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built vseq tool with `args`, capturing its output.
ToolRun runTool(const TempFolder& folder, const std::vector<std::string>& args) {
    std::vector<std::string> all = {VYR_BIN_DIR "/vseq"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside `all`, so `all` must not be changed or destroyed
    // before execv. The null entry added afterwards marks the end of the list for execv.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string outPath = folder.file("stdout.txt");
    std::string errPath = folder.file("stderr.txt");

    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit ends the child without running the exit handlers or
        // flushing the stdio buffers it inherited from the test process, and 127 differs from the
        // 0, 1 and 2 expected below.
        _exit(127);
    }
    ToolRun run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    // Reading comes after waitpid, when the tool has ended and its output is complete. Removing
    // both files then keeps them out of the folder for the next run.
    run.out = readBytes(outPath);
    run.err = readBytes(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return run;
}

class VseqTool : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so tests share no files, and the folder is
    // removed even when an ASSERT leaves a test early.
    TempFolder folder;
};

TEST_F(VseqTool, CreatesAFileWithPresetsAndEffectsAndShowsIt) {
    std::string path = folder.file("show.vseq");
    // The Intro ranges are given apart, with an effect and another preset between them, to show
    // that the tool groups them by name. Frames run from 0 to 24, so a range ending at 24 touches
    // the last one.
    ToolRun create = runTool(folder, {"create", path, "--channels", "40", "--frames", "25", "--step", "25",
                                      "--pattern", "counter", "--fc", "Intro:10:20", "--fe", "Snow:0:24",
                                      "--fc", "Outro:24:24", "--fc", "Intro:22:24", "--block", "4"});
    ASSERT_EQ(create.status, 0) << create.err;

    // What the engine reads: the frames and the two headers in file order.
    auto file = VSEQFile::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->getChannelCount(), 40u);
    EXPECT_EQ(file->getNumFrames(), 25u);
    EXPECT_EQ(file->getStepTime(), 25);
    EXPECT_EQ(file->getBlockSize(), 4u);
    // Three --fc options and one --fe make two headers, since ranges of the same kind share one.
    ASSERT_EQ(file->getVariableHeaders().size(), 2u);
    EXPECT_EQ(file->getVariableHeaders()[0].codeText(), "FC");
    EXPECT_EQ(file->getVariableHeaders()[1].codeText(), "FE");
    vseq::DecodedFrameTriggers presets = vseq::decodeFrameTriggers(file->getVariableHeaders()[0].data);
    EXPECT_TRUE(presets.complete);
    EXPECT_EQ(presets.triggers,
              (std::vector<vseq::FrameTrigger>{{"Intro", {{10, 20}, {22, 24}}}, {"Outro", {{24, 24}}}}));
    vseq::DecodedFrameTriggers effects = vseq::decodeFrameTriggers(file->getVariableHeaders()[1].data);
    EXPECT_EQ(effects.triggers, (std::vector<vseq::FrameTrigger>{{"Snow", {{0, 24}}}}));
    std::unique_ptr<VSEQFile::FrameData> frame(file->getFrame(13));
    ASSERT_TRUE(frame);
    std::vector<uint8_t> channels(40);
    frame->readFrame(channels.data(), 40);
    for (uint32_t c = 0; c < 40; c++) {
        EXPECT_EQ(channels[c], vseq::counterPatternValue(13, c)) << c;
    }

    ToolRun info = runTool(folder, {"info", path});
    ASSERT_EQ(info.status, 0) << info.err;
    // Derived values: a 25 ms step gives 1000 / 25 = 40 frames per second, and 25 frames in blocks
    // of 4 need 7 blocks, the last holding a single frame.
    for (const char* line : {"Channels:         40\n", "Frames:           25\n",
                             "Step time:        25 ms (40.00 frames/s)\n", "Compression:      zstd\n",
                             "Block size:       4 frames\n", "Blocks:           7\n", "Variable headers: 2\n",
                             "    Intro: frames 10-20, 22-24\n", "    Outro: frames 24-24\n",
                             "    Snow: frames 0-24\n"}) {
        EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
    }

    ToolRun dump = runTool(folder, {"frame", path, "13", "--channels", "2:20"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    // The option 2:20 is a start and a count, so it ends at channel 21. Rows hold 16 channels,
    // which puts the second row at 18 with the 4 that remain. From channel 4 on, the values here
    // are frame plus channel: 13 + 4 = 17, shown as 11 in hex.
    EXPECT_EQ(dump.out, "Frame 13 of " + path + ", channels 2-21:\n"
                        "       2  00 00 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e\n"
                        "      18  1f 20 21 22\n");
}

TEST_F(VseqTool, WritesTheOtherPatterns) {
    struct Case {
        const char* pattern;
        const char* level;
        VSEQCompression compression;
        std::vector<uint8_t> first;  // channels 0-5 of frame 0
        std::vector<uint8_t> last;   // channels 0-5 of the last frame
    };
    // Level 3 must give zstd and level 0 no compression. The solid colour's three bytes repeat
    // across the six channels, while the ramp climbs from 0 to 255 between the first and last
    // frame.
    const Case cases[] = {
        {"ramp", "3", VSEQCompression::Zstd, {0, 0, 0, 0, 0, 0}, {255, 255, 255, 255, 255, 255}},
        {"solid:FF8001", "0", VSEQCompression::None, {0xFF, 0x80, 0x01, 0xFF, 0x80, 0x01},
         {0xFF, 0x80, 0x01, 0xFF, 0x80, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Both cases use the same path, so the second create also has to replace an existing file.
        std::string path = folder.file("pattern.vseq");
        ToolRun create = runTool(folder, {"create", path, "--channels", "6", "--frames", "11", "--step", "50",
                                          "--pattern", c.pattern, "--level", c.level});
        ASSERT_EQ(create.status, 0) << create.err;
        auto file = VSEQFile::open(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->getCompression(), c.compression);
        // With 11 frames, number 10 is the last.
        for (auto [number, expected] : {std::pair{0u, c.first}, std::pair{10u, c.last}}) {
            std::unique_ptr<VSEQFile::FrameData> frame(file->getFrame(number));
            ASSERT_TRUE(frame);
            std::vector<uint8_t> channels(6);
            frame->readFrame(channels.data(), 6);
            EXPECT_EQ(channels, expected) << "frame " << number;
        }
    }
}

TEST_F(VseqTool, ReportsWrongUsageAndFailures) {
    std::string good = folder.file("good.vseq");
    ASSERT_EQ(runTool(folder, {"create", good, "--channels", "8", "--frames", "3", "--step", "50", "--pattern",
                               "counter"}).status, 0);
    writeBytes(folder.file("junk.vseq"), std::string(100, 'j'));
    const std::vector<std::string> create = {"create", folder.file("new.vseq"), "--channels", "8", "--frames",
                                             "3", "--step", "50", "--pattern", "counter"};
    // Appends options to a valid create command. Where an option is already there, as with --step,
    // the case relies on the tool checking the later value too.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = create;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;  // part of standard error
    };
    // Status 2 is for a command line that is wrong in itself and status 1 for a well-formed one
    // that fails on its files or their contents. Several cases sit just past a limit: with 3
    // frames, both the range end 3 and frame 3 are one too far, and 6:3 asks for channels 6 to 8
    // when 8 channels end at 7.
    const Case cases[] = {
        {{}, 2, "no command given"},
        {{"play", good}, 2, "unknown command"},
        {{"create", folder.file("new.vseq"), "--channels", "8", "--step", "50", "--pattern", "counter"}, 2,
         "--frames is required"},
        {with({"--colour", "red"}), 2, "unknown option --colour"},
        {with({"--block"}), 2, "--block needs a value"},
        {with({"--pattern", "stripes"}), 2, "--pattern must be"},
        {with({"--pattern", "solid:12345G"}), 2, "--pattern must be"},
        {with({"--step", "0"}), 2, "--step must be 1 to 65535"},
        {with({"--frames", "-3"}), 2, "whole number"},
        {with({"--fc", "Intro"}), 2, "NAME:START:END"},
        {with({"--fe", "Snow:2:1"}), 2, "START <= END < 3"},
        {with({"--fc", "Intro:0:3"}), 2, "START <= END < 3"},
        {with({"--level", "99"}), 2, "--level must be"},
        {{"frame", good}, 2, "a file and a frame number"},
        {{"frame", good, "1", "--channels", "4"}, 2, "START:COUNT"},
        {{"info", folder.file("missing.vseq")}, 1, "Cannot open sequence file"},
        {{"info", folder.file("junk.vseq")}, 1, "not a sequence file"},
        {{"frame", good, "3"}, 1, "has 3 frames; there is no frame 3"},
        {{"frame", good, "0", "--channels", "6:3"}, 1, "channels 6 to 8 do not all exist"},
        {{"create", folder.file("no/such/dir.vseq"), "--channels", "8", "--frames", "3", "--step", "50",
          "--pattern", "counter"}, 1, "Cannot create sequence file"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        // Names the failing command in the report, as the EXPECT checks let the loop carry on
        // through the remaining cases.
        SCOPED_TRACE(joined);
        ToolRun run = runTool(folder, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (c.status == 2) {
            EXPECT_NE(run.err.find("Usage:"), std::string::npos);
        }
    }
    // Every create aimed at this path was refused for its options, so none may have left a file
    // behind.
    EXPECT_FALSE(FileExists(folder.file("new.vseq")));
}

} // namespace
