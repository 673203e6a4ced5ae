// The script entry with real scripts of the media directory's scripts folder.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "PlaylistTestSupport.h"
#include "base/files.h"
#include "playlist/PlaylistEntryScript.h"

namespace {

using namespace std::chrono_literals;

// Gone, or ended and waiting for a parent to reap it.
bool processEnded(pid_t pid) {
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain ") ". Searching from the right finds the real end: in "12 (a) b) Z 1" the last ") "
    // is followed by Z. An empty text means the process has no entry any more.
    const std::string stat = GetFileContents("/proc/" + std::to_string(pid) + "/stat");
    const size_t state = stat.rfind(") ");
    return stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z');
}

// Polls until done() holds or the limit has passed. The condition is tested before the deadline,
// so one that already holds succeeds without sleeping.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (const auto end = std::chrono::steady_clock::now() + limit; !done();) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ScriptEntryTest : public PlaylistTest {
protected:
    std::unique_ptr<PlaylistEntryBase> entry(const std::string& json) {
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(json, config));
        auto made = PlaylistEntryFactory::Instance().Create("script", nullptr, nullptr);
        EXPECT_EQ(made->Init(config), 1) << json;
        return made;
    }
    // The test scripts write their marker files next to themselves, so these are looked up in the
    // scripts folder.
    bool exists(const std::string& name) const { return FileExists(media.file("scripts/" + name)); }
    // std::stoi throws on empty text, so wait for the file to appear before calling this.
    pid_t pidIn(const std::string& name) const {
        return pid_t(std::stoi(GetFileContents(media.file("scripts/" + name))));
    }
};

TEST_F(ScriptEntryTest, ABlockingEntryEndsOnTheTickAfterItsScript) {
    // The marker is written last: while it is missing the script runs.
    media.write("scripts/wait.sh", "sleep \"$1\"\ntouch \"$(dirname \"$0\")/$2\"\n");
    auto e = entry(R"({"type": "script", "scriptName": "wait.sh", "scriptArgs": "0.3 ended", "blocking": true})");
    ASSERT_EQ(e->StartPlaying(), 1);
    uint64_t elapsedWhileRunning = 0;
    // The tick limit keeps a script that never ends from hanging the test: 500 ticks of 10 ms are
    // at least 5 seconds for a script that sleeps 0.3.
    for (int tick = 0; tick < 500 && !e->IsFinished(); tick++) {
        const bool ended = exists("ended");
        if (!ended) {
            // Keeps the last value read while the marker was missing, to show that the elapsed
            // time grows during the run and not only at its end.
            elapsedWhileRunning = e->GetElapsedMS();
        }
        e->Process();
        EXPECT_TRUE(ended || !e->IsFinished()) << "finished while the script ran";
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(e->IsFinished(), 1);
    // The elapsed time stays readable after the entry has finished and covers the script's whole
    // sleep of 300 ms.
    EXPECT_GE(e->GetElapsedMS(), 300u);
    EXPECT_GT(elapsedWhileRunning, 200u);
    const Json::Value config = e->GetConfig();
    EXPECT_EQ(config["scriptFilename"].asString(), "wait.sh");
    EXPECT_TRUE(config["blocking"].asBool());
    EXPECT_EQ(config["playCount"].asInt(), 1);
    EXPECT_EQ(e->GetMqttStatus()["scriptFilename"].asString(), "wait.sh");
}

TEST_F(ScriptEntryTest, ANonBlockingEntryIsFinishedAtOnceAndItsScriptRunsOn) {
    media.write("scripts/wait.sh", "sleep \"$1\"\ntouch \"$(dirname \"$0\")/$2\"\n");
    auto e = entry(R"({"type": "script", "scriptName": "wait.sh", "scriptArgs": "0.3 ended"})");
    // Returns 0 although the script was started: there is nothing left for the playlist to wait
    // for. The marker that appears later proves the script ran.
    EXPECT_EQ(e->StartPlaying(), 0);
    EXPECT_EQ(e->IsFinished(), 1);
    EXPECT_FALSE(exists("ended"));
    EXPECT_TRUE(eventually([&] { return exists("ended"); }));
}

TEST_F(ScriptEntryTest, StopEndsTheScriptAndWhatItStarted) {
    // The pids are written to a temporary name and then moved, so a reader never sees a
    // half-written file. script.pid comes last, so once it exists child.pid does too. The final
    // wait keeps the script alive as long as its child.
    media.write("scripts/family.sh",
                "cd \"$(dirname \"$0\")\"\nsleep 30 &\necho $! > child.tmp && mv child.tmp child.pid\n"
                "echo $$ > script.tmp && mv script.tmp script.pid\nwait\n");
    auto e = entry(R"({"type": "script", "scriptName": "family.sh", "blocking": 1})");
    ASSERT_EQ(e->StartPlaying(), 1);
    ASSERT_TRUE(eventually([&] { return exists("script.pid"); }));
    const pid_t script = pidIn("script.pid");
    const pid_t child = pidIn("child.pid");
    e->Process();
    EXPECT_EQ(e->IsPlaying(), 1);

    EXPECT_EQ(e->Stop(), 1);
    EXPECT_EQ(e->IsFinished(), 1);
    // The script may still be an unreaped zombie at this point, which processEnded counts as
    // ended.
    EXPECT_TRUE(eventually([&] { return processEnded(script) && processEnded(child); }));
    // The next tick lets go of the ended script.
    e->Process();
    // A zombie keeps its /proc directory until its parent reaps it, so a missing directory shows
    // that the tick did so.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(script)));
}

TEST_F(ScriptEntryTest, ScriptsOutsideTheScriptsFolderAreNotRun) {
    // Makes "../settings" name a file that exists, so it is refused for its place and not because
    // it is missing.
    media.write("settings", "");
    for (const char* name : {"../settings", "missing.sh"}) {
        SCOPED_TRACE(name);
        Json::Value config;
        config["scriptName"] = name;
        config["blocking"] = true;
        auto e = PlaylistEntryFactory::Instance().Create("script", nullptr, nullptr);
        // Init accepts both names; they are turned down only when the entry starts. A blocking
        // entry still returns 1 from StartPlaying then, and ends on its first tick.
        ASSERT_EQ(e->Init(config), 1);
        EXPECT_EQ(e->StartPlaying(), 1);
        e->Process();
        EXPECT_EQ(e->IsFinished(), 1) << "nothing runs, so the first tick ends it";
        EXPECT_EQ(e->Stop(), 1);
    }
    EXPECT_TRUE(log.contains("Refusing script name \"../settings\""));

    PlaylistEntryScript nameless(nullptr, nullptr);
    EXPECT_EQ(nameless.Init(Json::Value(Json::objectValue)), 0);
    EXPECT_TRUE(log.contains("Missing scriptName entry"));
}

} // namespace
