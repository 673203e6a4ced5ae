/*
 * Checks command presets: named entries in a JSON file, each with a command and arguments whose
 * %KEY% parts are filled in when the preset is triggered. The tests write the file into the media
 * folder, load it with Init() or LoadPresets(), trigger a name and look at what reached Echo. A
 * rewritten file has no effect until the next load. A trigger on the main thread runs its commands
 * at once, while one from another thread leaves them to the timers.
 */
#include <fstream>
#include <sstream>

#include "TestCommands.h"
#include "base/log.h"
#include "commands/CommandPresets.h"

namespace {

using Args = std::vector<std::string>;

class PresetTest : public CommandTest {
protected:
    void writePresets(const std::string& json) { media.write("config/commandPresets.json", json); }
    // Taking the calls empties Echo's record, so each check sees only what ran since the one
    // before.
    std::vector<Args> echoedArgs() {
        std::vector<Args> out;
        for (auto& call : echo->takeCalls()) {
            out.push_back(call.args);
        }
        return out;
    }
};

// The two MEDIA_STARTED entries are kept apart by another name, so running both in file order
// shows that the whole list is searched.
const char* const TWO_PRESETS = R"({"commands": [
    {"name": "MEDIA_STARTED", "command": "Echo", "args": ["%MEDIA_NAME%", "vol %VOLUME%%", "%UNKNOWN%"]},
    {"name": "OTHER", "command": "Echo", "args": ["other"]},
    {"name": "MEDIA_STARTED", "command": "Echo", "args": ["second", 2]}
]})";

TEST_F(PresetTest, PresetRunsItsCommandsInOrderWithKeywords) {
    writePresets(TWO_PRESETS);
    CommandManager::INSTANCE.Init();

    // A value that looks like a keyword is not expanded again.
    CommandManager::INSTANCE.TriggerPreset("MEDIA_STARTED", {{"MEDIA_NAME", "song %VOLUME%.mp3"}, {"VOLUME", "50"}});
    // In "vol %VOLUME%%" the keyword becomes 50 and the last percent sign stays, giving "vol 50%".
    // A keyword without a value stays as written.
    EXPECT_EQ(echoedArgs(), (std::vector<Args>{{"song %VOLUME%.mp3", "vol 50%", "%UNKNOWN%"}, {"second", "2"}}));

    CommandManager::INSTANCE.TriggerPreset("OTHER");
    CommandManager::INSTANCE.TriggerPreset("NO_SUCH_PRESET");
    EXPECT_EQ(echoedArgs(), (std::vector<Args>{{"other"}}));

    // Presets are read again on demand.
    writePresets(R"({"commands": [{"name": "OTHER", "command": "Echo", "args": ["changed"]}]})");
    EXPECT_TRUE(CommandManager::INSTANCE.LoadPresets());
    CommandManager::INSTANCE.TriggerPreset("OTHER");
    // Loading replaces the whole set, so this name has no entries left and adds no call.
    CommandManager::INSTANCE.TriggerPreset("MEDIA_STARTED");
    EXPECT_EQ(echoedArgs(), (std::vector<Args>{{"changed"}}));
}

TEST(ReplaceKeywords, OnlyKnownKeywordsAreReplaced) {
    const std::map<std::string, std::string> keywords = {{"A", "1"}, {"B", "%A%"}};
    // A percent sign that opens no known keyword is kept, and the next one may open a keyword: in
    // "%C%A%" the sign after C starts "%A%", which gives "%C1". Inserted values are not searched
    // again, so B yields "%A%" and not "1".
    const std::pair<const char*, const char*> cases[] = {
        {"%A%%B%", "1%A%"},   {"100% %A%", "100% 1"}, {"%A", "%A"},
        {"%%A%", "%1"},       {"%C%A%", "%C1"},       {"no keys", "no keys"},
        {"%%", "%%"},      {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ReplaceKeywords(text, keywords), expected) << text;
    }
}

TEST_F(PresetTest, BadPresetFilesLeaveNoPresets) {
    struct Case {
        const char* contents;
        bool loads;
        std::vector<Args> runs;  // what preset "P" runs afterwards
        const char* logged;
    };
    const Case cases[] = {
        {"{ \"commands\": [ ", false, {}, "is not valid JSON"},
        {R"({"commands": {"name": "P"}})", false, {}, "needs a \"commands\" array"},
        {R"([{"name": "P", "command": "Echo"}])", false, {}, "needs a \"commands\" array"},
        // Only the bad entries are skipped.
        {R"({"commands": [{"name": "P", "command": "Echo", "args": ["good"]}, {"name": "P"},
                          {"command": "Echo"}, {"name": "P", "command": "Echo", "args": [{}]}, 5]})",
         true, {{"good"}}, "Skipping command preset 4"},
    };
    std::string logPath = media.file("logs/presets.log");
    SetLogFile(logPath, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        // A good preset is loaded first so that a failing load has something to drop; "old"
        // turning up in the calls would mean that the earlier set survived.
        writePresets(R"({"commands": [{"name": "P", "command": "Echo", "args": ["old"]}]})");
        ASSERT_TRUE(CommandManager::INSTANCE.LoadPresets());
        writePresets(c.contents);
        EXPECT_EQ(CommandManager::INSTANCE.LoadPresets(), c.loads);
        CommandManager::INSTANCE.TriggerPreset("P");
        EXPECT_EQ(echoedArgs(), c.runs);
        std::stringstream log;
        log << std::ifstream(logPath).rdbuf();
        EXPECT_NE(log.str().find(c.logged), std::string::npos) << log.str();
    }
    SetLogFile("", true);

    // No file at all is the normal case: no presets, no failure.
    std::filesystem::remove(media.file("config/commandPresets.json"));
    EXPECT_TRUE(CommandManager::INSTANCE.LoadPresets());
    // The last case left a working "P" loaded, so an empty record shows that loading without a
    // file clears the presets.
    CommandManager::INSTANCE.TriggerPreset("P");
    EXPECT_TRUE(echoedArgs().empty());
}

TEST_F(PresetTest, PresetFromAnotherThreadRunsOnTheMainLoop) {
    writePresets(R"({"commands": [{"name": "SEQUENCE_STARTED", "command": "Echo", "args": ["%SEQUENCE_NAME%"]}]})");
    CommandManager::INSTANCE.Init();

    std::thread outputThread(
        [] { CommandManager::INSTANCE.TriggerPreset("SEQUENCE_STARTED", {{"SEQUENCE_NAME", "show.vseq"}}); });
    // After the join the trigger has returned, so a command run on that thread would already be in
    // the record.
    outputThread.join();
    EXPECT_TRUE(echo->takeCalls().empty()) << "ran on the triggering thread";

    fireTimers();
    auto calls = echo->takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, Args{"show.vseq"});
    // Echo notes the thread it runs on, which must be the one that fired the timers.
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

} // namespace
