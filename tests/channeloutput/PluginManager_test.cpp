/*
 * Checks how plug-in libraries are found, loaded, kept, refused and unloaded, using real shared
 * objects, and what the TestOutput plug-in records of the calls made to it. The fixture gives a
 * test its own manager and clears VYR_PLUGIN_DIR; a test that needs a folder of its own must set
 * the variable before it asks the manager for anything. The HTTP tests use the process-wide
 * manager instead, because the endpoints of an API server follow that one. Both managers are
 * emptied before the variable is put back. The last two tests drive an output directly through its
 * life, from Init to Close, and read its record file afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "PluginManager.h"
#include "base/json.h"
#include "base/strings.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/LogCapture.h"
#include "http/HttpClient.h"
#include "httpAPI.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputRecords.h"

namespace {

// Must stay above the next constant, which is built from it: constants of one source file are
// initialised in the order they are written.
const std::string BUILD_PLUGIN_DIR = VYR_BIN_DIR "/../plugins";
const std::string TEST_OUTPUT_LIBRARY = BUILD_PLUGIN_DIR + "/vyr-co-TestOutput.so";
const std::string TEST_USER_PLUGIN_LIBRARY = VYR_BIN_DIR "/../test-plugins/vyr-plugin-TestPlugin.so";

// A plug-in manager of its own for each test, loading from the build's
// plug-in folder unless the test points VYR_PLUGIN_DIR elsewhere.
class PluginManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied, because the pointer from getenv may no longer be good once the
        // variable is changed.
        if (const char* old = getenv("VYR_PLUGIN_DIR")) {
            savedPluginDir = old;
            hadPluginDir = true;
        }
        unsetenv("VYR_PLUGIN_DIR");
    }
    void TearDown() override {
        manager.Cleanup();
        // A flag and not a test for an empty text, so that a variable that was set but empty is
        // put back as such.
        if (hadPluginDir) {
            setenv("VYR_PLUGIN_DIR", savedPluginDir.c_str(), 1);
        } else {
            unsetenv("VYR_PLUGIN_DIR");
        }
    }
    // A plug-in folder of the test's own.
    std::string usePluginFolder() {
        const std::string folder = media.file("plugins");
        std::filesystem::create_directories(folder);
        setenv("VYR_PLUGIN_DIR", folder.c_str(), 1);
        return folder;
    }
    // Null when the plug-in does not load and also when it is no output plug-in, so callers assert
    // on the result before they use it.
    VyrPlugins::ChannelOutputPlugin* testOutputPlugin() {
        return dynamic_cast<VyrPlugins::ChannelOutputPlugin*>(manager.findPlugin("TestOutput", "vyr-co-TestOutput"));
    }

    TempMediaDir media;
    // Declared after the folder, so it is destroyed before it.
    PluginManager manager;
    std::string savedPluginDir;
    bool hadPluginDir = false;
};

// The second lookup must give the same object, not a second copy of the plug-in. The manager
// counts as empty until something has loaded, and again after Cleanup.
TEST_F(PluginManagerTest, LoadsAnOutputPluginOnceAndKeepsIt) {
    EXPECT_FALSE(manager.hasPlugins());
    VyrPlugins::Plugin* plugin = manager.findPlugin("TestOutput", "vyr-co-TestOutput");
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "TestOutput");
    EXPECT_NE(dynamic_cast<VyrPlugins::ChannelOutputPlugin*>(plugin), nullptr);
    EXPECT_EQ(manager.findPlugin("TestOutput", "vyr-co-TestOutput"), plugin);
    EXPECT_TRUE(manager.hasPlugins());

    manager.Cleanup();
    EXPECT_FALSE(manager.hasPlugins());
}

TEST_F(PluginManagerTest, LibrariesThatDoNotAnswerAreReportedAndNotRetried) {
    const std::string folder = usePluginFolder();
    // An already loaded library of ours: a real shared object without
    // createPlugin, which the loader maps once more without running anything.
    std::filesystem::create_symlink(VYR_BIN_DIR "/../lib/libvyr-base.so", folder + "/vyr-co-NoCreate.so");
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the loader opens it.
    std::ofstream(folder + "/vyr-co-Garbage.so") << "not a shared object";

    struct Case {
        const char* name;
        const char* logged;
    };
    // Three stages of loading fail in turn: there is no file, the file is no shared object, and
    // the library loads but lacks the function that makes the plug-in.
    const Case cases[] = {
        {"Missing", "Could not load plug-in Missing from "},
        {"Garbage", "Could not load plug-in Garbage from "},
        {"NoCreate", "vyr-co-NoCreate.so has no createPlugin function"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("info");
        const std::string library = std::string("vyr-co-") + c.name;
        EXPECT_EQ(manager.findPlugin(c.name, library), nullptr);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    // A library that opened but gave no plug-in, as NoCreate did, must not count as loaded.
    EXPECT_FALSE(manager.hasPlugins());

    // Once failed, a name is not looked up again, even when its library
    // appears later: a reload of many entries must not retry it every time.
    std::filesystem::create_symlink(TEST_OUTPUT_LIBRARY, folder + "/vyr-co-Missing.so");
    LogCapture log("info");
    EXPECT_EQ(manager.findPlugin("Missing", "vyr-co-Missing"), nullptr);
    // An empty log at info level shows that the loader was not tried again; a second attempt that
    // failed would have been reported.
    EXPECT_EQ(log.text(), "");

    // Cleanup forgets the failures.
    manager.Cleanup();
    // The library now in the folder is a good one, so it was the remembered failure alone that
    // kept the name out above.
    EXPECT_NE(manager.findPlugin("Missing", "vyr-co-Missing"), nullptr);
}

TEST_F(PluginManagerTest, NamesThatCouldLeaveThePluginFolderAreRefused) {
    // Every library name below would reach a loadable TestOutput plug-in if
    // it were used as a path.
    const std::string folder = usePluginFolder();
    std::filesystem::create_directories(folder + "/sub");
    std::filesystem::create_symlink(TEST_OUTPUT_LIBRARY, folder + "/sub/vyr-co-TestOutput.so");

    struct Case {
        std::string name;
        std::string library;
    };
    // The first five cases vary the library name, while the last three keep a good library name
    // and spoil the plug-in's own name. This shows that both names are checked, each by itself.
    const Case cases[] = {
        {"TestOutput", "sub/vyr-co-TestOutput"},
        {"TestOutput", "../plugins/sub/vyr-co-TestOutput"},
        {"TestOutput", BUILD_PLUGIN_DIR + "/vyr-co-TestOutput"},
        {"TestOutput", "vyr-co-TestOutput.so\n"},
        {"TestOutput", ""},
        {"Test Output", "vyr-co-TestOutput"},
        {"../TestOutput", "vyr-co-TestOutput"},
        {"", "vyr-co-TestOutput"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.library);
        LogCapture log("info");
        EXPECT_EQ(manager.findPlugin(c.name, c.library), nullptr);
        // A null result alone could also come from a failed load; the message shows that the name
        // was turned down.
        EXPECT_TRUE(log.contains("names may only hold letters, digits, '-' and '_'")) << log.text();
    }
    EXPECT_FALSE(manager.hasPlugins());
}

TEST_F(PluginManagerTest, UserPluginsAreEveryLoadableUserLibraryOfThePluginFolder) {
    const std::string folder = usePluginFolder();
    std::filesystem::create_symlink(TEST_USER_PLUGIN_LIBRARY, folder + "/vyr-plugin-TestPlugin.so");
    // Links to a library that does load, so the space in its name is the one thing that can keep
    // it out.
    std::filesystem::create_symlink(TEST_USER_PLUGIN_LIBRARY, folder + "/vyr-plugin-Bad Name.so");
    std::filesystem::create_symlink(TEST_OUTPUT_LIBRARY, folder + "/vyr-co-TestOutput.so");
    std::ofstream(folder + "/vyr-plugin-Garbage.so") << "not a shared object";
    std::ofstream(folder + "/vyr-plugin-Notes.txt") << "not a library name";

    LogCapture log("info");
    manager.loadUserPlugins();
    VyrPlugins::Plugin* plugin = manager.findUserPlugin("TestPlugin");
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "TestPlugin");
    EXPECT_TRUE(manager.hasPlugins());
    EXPECT_TRUE(log.contains("Refusing plug-in 'Bad Name'")) << log.text();
    EXPECT_TRUE(log.contains("Could not load plug-in Garbage from ")) << log.text();
    // A file without the library ending is passed over silently, neither loaded nor reported.
    EXPECT_EQ(log.text().find("Notes"), std::string::npos) << log.text();
    // Output plug-ins still load only when an output asks for them, and
    // their names are apart from the user plug-ins'.
    for (const char* name : {"TestOutput", "Garbage", "Bad Name", "Missing"}) {
        EXPECT_EQ(manager.findUserPlugin(name), nullptr) << name;
    }
    // The output library sits in the same folder, so its absence from the log shows that the scan
    // left it alone, and that looking it up as a user plug-in did not load it either.
    EXPECT_EQ(log.text().find("TestOutput"), std::string::npos) << log.text();
}

TEST_F(PluginManagerTest, AMissingPluginFolderLoadsNoUserPlugins) {
    // Sets the variable directly, because usePluginFolder would create the folder.
    setenv("VYR_PLUGIN_DIR", media.file("no-such-folder").c_str(), 1);
    LogCapture log("info");
    manager.loadUserPlugins();
    EXPECT_FALSE(manager.hasPlugins());
    EXPECT_TRUE(log.contains("Cannot list the plug-in folder")) << log.text();
}

// The daemon's own manager and a real API server, asked over HTTP.
class UserPluginApi : public PluginManagerTest {
protected:
    void SetUp() override {
        // The base comes first, since it saves and clears the variable that usePluginFolder then
        // sets.
        PluginManagerTest::SetUp();
        const std::string folder = usePluginFolder();
        // Both names lead to the same library, so the test can tell whether two plug-ins made from
        // one file keep their packets apart.
        for (const char* name : {"TestPlugin", "Other"}) {
            std::filesystem::create_symlink(TEST_USER_PLUGIN_LIBRARY,
                                            folder + "/vyr-plugin-" + name + ".so");
        }
    }
    void TearDown() override {
        // This manager outlives the test, so its plug-ins have to be unloaded here, while the
        // folder they came from still exists.
        PluginManager::INSTANCE.Cleanup();
        PluginManagerTest::TearDown();
    }
    static HttpReply syncData(const APIServer& api, const std::string& plugin) {
        return HttpRequest("GET", LocalUrl(api.port(), "/vyrd/plugin/" + plugin + "/syncData"));
    }
    // Passes the size along with the bytes, so a payload may hold zero bytes.
    static void send(const std::string& payload) {
        PluginManager::INSTANCE.multiSyncData(reinterpret_cast<const uint8_t*>(payload.data()),
                                              static_cast<int>(payload.size()));
    }
};

// Covers both orders, a plug-in loaded before the server starts and one loaded while it runs, and
// then a second server on the same plug-ins.
TEST_F(UserPluginApi, PluginsMountTheirEndpointsWhileTheServerRuns) {
    PluginManager& plugins = PluginManager::INSTANCE;
    ASSERT_NE(plugins.findPlugin("TestPlugin", "vyr-plugin-TestPlugin"), nullptr);
    {
        // Port 0 lets the system pick a free port; requests ask the server for the number it got.
        APIServer api(0);
        ASSERT_TRUE(api.Init());
        HttpReply reply = syncData(api, "TestPlugin");
        EXPECT_EQ(reply.code, 200);
        EXPECT_EQ(reply.body, R"({"packets":[]})");
        send("first");
        // The length is given because the text has a zero byte in the middle: 3 + 1 + 3 = 7 bytes.
        // Without it the string would end after "bin".
        send(std::string("bin\0ary", 7));
        EXPECT_EQ(syncData(api, "TestPlugin").body, R"({"packets":["first","bin\u0000ary"]})");

        // A plug-in loaded while the server runs is mounted at once, below
        // its own name.
        EXPECT_EQ(syncData(api, "Other").code, 404);
        ASSERT_NE(plugins.findPlugin("Other", "vyr-plugin-Other"), nullptr);
        // Empty although two packets were sent before, because they went out before this plug-in
        // was loaded.
        EXPECT_EQ(syncData(api, "Other").body, R"({"packets":[]})");
        EXPECT_EQ(HttpRequest("POST", LocalUrl(api.port(), "/vyrd/plugin/Other/syncData")).code, 404);
    }
    // A new server mounts the endpoints again; unloading takes them away.
    APIServer api(0);
    ASSERT_TRUE(api.Init());
    // The packets are still there, so they belong to the plug-in and not to the server that has
    // gone.
    EXPECT_EQ(syncData(api, "TestPlugin").body, R"({"packets":["first","bin\u0000ary"]})");
    // Unloads while the server is running; its routes have to go with the plug-ins, and the
    // requests below must find nothing.
    plugins.Cleanup();
    EXPECT_EQ(syncData(api, "TestPlugin").code, 404);
    EXPECT_EQ(syncData(api, "Other").code, 404);
}

TEST_F(PluginManagerTest, TestOutputRecordsEveryCallOfTheEngine) {
    VyrPlugins::ChannelOutputPlugin* plugin = testOutputPlugin();
    ASSERT_NE(plugin, nullptr);
    const std::string recordFile = media.file("records.bin");
    Json::Value config;
    config["type"] = "TestOutput";
    config["recordFile"] = recordFile;

    std::unique_ptr<ChannelOutput> output(plugin->createChannelOutput(2, 6));
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->Init(config), 1);
    EXPECT_EQ(output->GetOutputType(), "TestOutput");
    // No valid channel is negative, so the checks below fail if the callback is never called.
    int first = -1;
    int last = -1;
    output->GetRequiredChannelRanges([&](int f, int l) {
        first = f;
        last = l;
    });
    EXPECT_EQ(first, 2);
    // The range includes both ends: 6 channels from channel 2 end at 2 + 6 - 1 = 7.
    EXPECT_EQ(last, 7);

    // A whole frame with 9 in the channels outside the output's range, so reading from a wrong
    // start would change the first word or the checksum.
    uint8_t frame[10] = {9, 9, 0x2A, 0x01, 0, 0, 7, 8, 9, 9};
    output->StartingOutput();
    output->PrepData(frame);
    // Changed between the two calls, so that each record shows the data of its own call and not a
    // value kept from the other.
    frame[2] = 0x2B;
    // SendData gets a pointer to the output's own first channel, while PrepData above gets the
    // start of the whole frame.
    output->SendData(frame + 2);
    output->StoppingOutput();
    EXPECT_EQ(output->Close(), 1);
    output.reset();

    const std::vector<TestOutputRecord> records = ReadTestOutputRecords(recordFile);
    // Read after the output is destroyed, so the count also shows that the destructor adds no
    // record of its own after Close.
    ASSERT_EQ(records.size(), 5u);
    const TestOutputCall calls[] = {TestOutputCall::StartingOutput, TestOutputCall::PrepData,
                                    TestOutputCall::SendData, TestOutputCall::StoppingOutput,
                                    TestOutputCall::Close};
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].call, calls[i]);
        EXPECT_EQ(records[i].startChannel, 2u);
        EXPECT_EQ(records[i].channelCount, 6u);
        if (i > 0) {
            // Equal times are allowed, since two calls may fall on the same reading of the clock.
            EXPECT_GE(records[i].monotonicNs, records[i - 1].monotonicNs);
        }
    }
    // The data as PrepData saw it, written out again because the frame has changed since. The
    // first word is read with its lowest byte first: 0x2A, 0x01, 0, 0 gives 0x12A.
    const uint8_t prepared[6] = {0x2A, 0x01, 0, 0, 7, 8};
    EXPECT_EQ(records[1].firstWord, 0x12Au);
    EXPECT_EQ(records[1].checksum, TestOutputChecksum(prepared, 6));
    EXPECT_EQ(records[2].firstWord, 0x12Bu);
    EXPECT_EQ(records[2].checksum, TestOutputChecksum(frame + 2, 6));
    EXPECT_NE(records[1].checksum, records[2].checksum);
    // These calls are given no channel data, so their records hold zeros in both fields.
    for (size_t i : {0u, 3u, 4u}) {
        EXPECT_EQ(records[i].firstWord, 0u);
        EXPECT_EQ(records[i].checksum, 0u);
    }

    // A record still being written when a reader looks is left out.
    std::ofstream(recordFile, std::ios::app | std::ios::binary) << "partial";
    EXPECT_EQ(ReadTestOutputRecords(recordFile).size(), 5u);
}

TEST_F(PluginManagerTest, TestOutputRefusesOrThrowsWhenAsked) {
    VyrPlugins::ChannelOutputPlugin* plugin = testOutputPlugin();
    ASSERT_NE(plugin, nullptr);
    const std::string recordFile = media.file("records.bin");
    struct Case {
        const char* name;
        const char* config;
        int result;  // of Init, when it does not throw
        bool throws;
    };
    const Case cases[] = {
        {"failInit", R"({"type":"TestOutput","recordFile":"RECORD","failInit":true})", 0, false},
        {"throwInit", R"({"type":"TestOutput","recordFile":"RECORD","throwInit":true})", 0, true},
        {"no record file", R"({"type":"TestOutput"})", 0, false},
        {"unwritable record file", R"({"type":"TestOutput","recordFile":"/nonexistent/records.bin"})", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.config;
        // The path is known only when the test runs, so the table holds a placeholder that is
        // replaced before the text is parsed.
        replaceAll(text, "RECORD", recordFile);
        Json::Value config;
        ASSERT_TRUE(LoadJsonFromString(text, config));
        std::unique_ptr<ChannelOutput> output(plugin->createChannelOutput(0, 4));
        if (c.throws) {
            try {
                output->Init(config);
                ADD_FAILURE() << "Init did not throw";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "asked to throw");
            }
        } else {
            EXPECT_EQ(output->Init(config), c.result);
        }
    }
    // Checked once after all the cases: an Init that refuses or throws must do so before it
    // creates the record file.
    EXPECT_FALSE(std::filesystem::exists(recordFile));
}

} // namespace
