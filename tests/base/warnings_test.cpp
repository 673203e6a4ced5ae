/*
 * Exercises the list of warnings shared by the process and the notifier thread that drops expired
 * ones, writes tmp/warnings.json and then calls the listeners. Tests change the list through
 * static calls and see the change in GetWarnings at once, but the file and the listeners follow
 * later on the notifier's thread. Checks on those therefore poll with waitFor. The crash test
 * takes the other route: it stops the notifier and writes the file directly, so its results can be
 * checked without waiting.
 */
#include "base/warnings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "support/TempMediaDir.h"

namespace {

// Keeps the order of the list, so comparing the result checks order as well as text.
std::vector<std::string> messages(const std::list<VyrWarning>& warnings) {
    std::vector<std::string> out;
    for (const auto& w : warnings) {
        out.push_back(w.message());
    }
    return out;
}

// Messages in the warnings file; a missing or half-read file gives nullopt.
std::optional<std::vector<std::string>> fileMessages(const TempMediaDir& media) {
    Json::Value list;
    std::string text = GetFileContents(media.file("tmp/warnings.json"));
    if (text.empty() || !LoadJsonFromString(text, list) || !list.isArray()) {
        return std::nullopt;
    }
    // An empty JSON array gives an empty vector, which is not equal to nullopt. Tests can thus
    // tell an empty list that was written from a file that could not be read.
    std::vector<std::string> out;
    for (const auto& record : list) {
        out.push_back(record["message"].asString());
    }
    return out;
}

// Polls every 20 ms for up to 10 seconds and returns as soon as the condition holds, so the long
// limit costs time only on failure. The steady clock keeps changes of the system time from cutting
// the wait short.
bool waitFor(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, because the condition may have come true during the final sleep.
    return done();
}

// Every test starts and ends with no warnings and no notifier.
class Warnings : public ::testing::Test {
protected:
    void SetUp() override { WarningHolder::RemoveAllWarnings(); }
    void TearDown() override {
        // Stops the notifier while the media directory it writes to still exists; the fixture's
        // members are destroyed only after TearDown.
        WarningHolder::StopNotifyThread();
        WarningHolder::RemoveAllWarnings();
    }
    TempMediaDir media;
};

TEST_F(Warnings, IdentifiedWarningsAreKeptAndRemovedByIdAndText) {
    // A warning raised without an id counts as id 0, which is how it is removed further down.
    WarningHolder::AddWarning("Could not open DMX input device /dev/ttyUSB0");
    WarningHolder::AddWarning(4, "MQTT Disconnected", {});
    WarningHolder::AddWarning(2, "A Log Level is set to Excessive", {{"area", "Sync"}});
    // Raising again neither duplicates nor reorders; new data replaces the old.
    WarningHolder::AddWarning(4, "MQTT Disconnected", {});
    WarningHolder::AddWarning(2, "A Log Level is set to Excessive", {{"area", "HTTP"}});
    // The same text without an id is a different warning.
    WarningHolder::AddWarning("MQTT Disconnected");

    auto list = WarningHolder::GetWarnings();
    EXPECT_EQ(messages(list), (std::vector<std::string>{"Could not open DMX input device /dev/ttyUSB0",
                                                        "MQTT Disconnected", "A Log Level is set to Excessive",
                                                        "MQTT Disconnected"}));
    // The third entry is the Excessive warning, still in its first place although it was raised
    // again later.
    Json::Value record = std::next(list.begin(), 2)->toJson();
    EXPECT_EQ(record["id"].asInt(), 2);
    EXPECT_EQ(record["message"].asString(), "A Log Level is set to Excessive");
    EXPECT_EQ(record["data"]["area"].asString(), "HTTP");
    // Even a warning raised without data writes an object, so a reader of the JSON need not test
    // for a missing member.
    EXPECT_TRUE(list.front().toJson()["data"].isObject());

    WarningHolder::RemoveWarning(4, "MQTT Disconnected", "");
    // Matches only the entry without an id. The one with id 4 needed its own call, although the
    // text is the same.
    WarningHolder::RemoveWarning("MQTT Disconnected");
    WarningHolder::RemoveWarning("A Log Level is set to Excessive");  // wrong id: stays
    EXPECT_EQ(messages(WarningHolder::GetWarnings()),
              (std::vector<std::string>{"Could not open DMX input device /dev/ttyUSB0",
                                        "A Log Level is set to Excessive"}));

    // The extra text completes the message it was raised with.
    WarningHolder::RemoveWarning(0, "Could not open DMX input device ", "/dev/ttyUSB0");
    EXPECT_EQ(messages(WarningHolder::GetWarnings()), (std::vector<std::string>{"A Log Level is set to Excessive"}));

    WarningHolder::RemoveAllWarnings();
    EXPECT_TRUE(WarningHolder::GetWarnings().empty());
}

TEST_F(Warnings, TimedWarningsExpireAndTheNotifierRewritesTheFile) {
    std::mutex lock;
    std::vector<std::vector<std::string>> heard;
    // The listener runs on the notifier's thread while the test reads heard, so both take the
    // lock.
    int handle = WarningHolder::AddWarningListener([&](const std::list<VyrWarning>& list) {
        std::lock_guard<std::mutex> guard(lock);
        heard.push_back(messages(list));
    });
    // Old content with a different message makes sure the check passes only if the notifier really
    // rewrites the file.
    media.write("tmp/warnings.json", "[{\"message\": \"left over from the last run\"}]");

    WarningHolder::StartNotifyThread();
    WarningHolder::StartNotifyThread();  // a second start changes nothing
    WarningHolder::AddWarning("Multiple Frame Skips During Playback - Likely Slow Network");
    WarningHolder::AddWarningTimeout("Received E1.31 data from 10.0.0.9", 1);
    // 60 seconds is longer than the three waits of this test together, at most 30, so this one
    // must not expire here.
    WarningHolder::AddWarningTimeout("Outputting Audio to Dummy device.", 60);

    const std::vector<std::string> afterExpiry{"Multiple Frame Skips During Playback - Likely Slow Network",
                                               "Outputting Audio to Dummy device."};
    // The short one may already be gone on a slow machine; either way the
    // file must end up without it and nothing else may go.
    EXPECT_TRUE(waitFor([&] { return fileMessages(media) == afterExpiry; }))
        << GetFileContents(media.file("tmp/warnings.json"));
    EXPECT_EQ(messages(WarningHolder::GetWarnings()), afterExpiry);
    // Listeners hear of each change right after the file is written.
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> guard(lock);
        return !heard.empty() && heard.back() == afterExpiry;
    }));
    // The listener refers to lock and heard, so it must be removed before they go out of scope.
    WarningHolder::RemoveWarningListener(handle);

    // Changes after the expiry still reach the file.
    WarningHolder::RemoveAllWarnings();
    // Compares with an empty vector, not with nullopt: the file must exist and hold an empty
    // array.
    EXPECT_TRUE(waitFor([&] { return fileMessages(media) == std::vector<std::string>{}; }));
}

TEST_F(Warnings, ReRaisingATimedWarningWithoutTimeOutKeepsIt) {
    WarningHolder::StartNotifyThread();
    // Until the marker has expired the file cannot hold the expected list;
    // by then the first deadline has passed as well.
    WarningHolder::AddWarningTimeout("marker", 1);
    WarningHolder::AddWarningTimeout("Could not create Video Ouput Device.", 1);
    // Takes the deadline off the existing entry instead of adding a second one. If the deadline
    // stayed, this warning would expire about when the marker does.
    WarningHolder::AddWarning("Could not create Video Ouput Device.");
    ASSERT_TRUE(waitFor([&] { return fileMessages(media) == std::vector<std::string>{"Could not create Video Ouput Device."}; }));
    EXPECT_EQ(messages(WarningHolder::GetWarnings()), (std::vector<std::string>{"Could not create Video Ouput Device."}));
}

TEST_F(Warnings, ConcurrentChangesFromManyThreads) {
    WarningHolder::StartNotifyThread();
    // Does nothing, but having a listener makes the notifier go through its listener calls during
    // the test as well.
    int handle = WarningHolder::AddWarningListener([](const std::list<VyrWarning>& list) {});
    constexpr int threads = 6;
    constexpr int perThread = 150;
    std::atomic<bool> reading{true};
    // Walks copies of the list while the writers change it. An empty message would mean that a
    // half-built entry had been seen.
    std::thread reader([&] {
        while (reading) {
            for (const auto& w : WarningHolder::GetWarnings()) {
                EXPECT_FALSE(w.message().empty());
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                std::string text = "warning " + std::to_string(t) + "/" + std::to_string(i);
                WarningHolder::AddWarning(t + 1, text, {{"n", std::to_string(i)}});
                // Raised 150 times by each thread with the same text, so it must stay one entry
                // per thread.
                WarningHolder::AddWarningTimeout("busy " + std::to_string(t), 60);
                // Odd numbers are taken away again, which leaves 75 of each thread's 150 warnings.
                if (i % 2) {
                    WarningHolder::RemoveWarning(t + 1, text, "");
                }
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    reading = false;
    reader.join();

    // 6 x 150 / 2 = 450 numbered warnings plus 6 busy ones make 456.
    EXPECT_EQ(WarningHolder::GetWarnings().size(), size_t(threads * perThread / 2 + threads));
    EXPECT_TRUE(waitFor([&] {
        auto inFile = fileMessages(media);
        return inFile && inFile->size() == size_t(threads * perThread / 2 + threads);
    }));
    WarningHolder::RemoveWarningListener(handle);
}

TEST_F(Warnings, CrashPathLeavesOnlyTheCrashWarning) {
    WarningHolder::StartNotifyThread();
    WarningHolder::AddWarning("Received bridging data while sequence is running.");
    ASSERT_TRUE(waitFor([&] { return fileMessages(media) && fileMessages(media)->size() == 1; }));

    const std::string crashed = "VYRD has crashed.  Check crash reports.";
    // The order matters: with the notifier stopped first, it cannot write an older list over the
    // crash warning. Nothing else writes the file after that, so the last step has to do it
    // directly.
    auto crashPath = [&] {
        WarningHolder::StopNotifyThread();
        WarningHolder::RemoveAllWarnings();
        WarningHolder::AddWarning(1, crashed, {});
        WarningHolder::WriteWarningsFile();
    };
    crashPath();
    // No waiting here, since WriteWarningsFile has finished its work when it returns.
    EXPECT_EQ(fileMessages(media), std::vector<std::string>{crashed});
    Json::Value list;
    ASSERT_TRUE(LoadJsonFromFile(media.file("tmp/warnings.json"), list));
    EXPECT_EQ(list[0]["id"].asInt(), 1);

    // The signal may also arrive on the notifier thread itself, in the
    // middle of a listener call.
    WarningHolder::StartNotifyThread();
    std::atomic<bool> ran{false};
    int handle = WarningHolder::AddWarningListener([&](const std::list<VyrWarning>& list) {
        // exchange returns the previous value, so only the first call runs the crash path, even if
        // the listener is called again.
        if (!ran.exchange(true)) {
            // Here StopNotifyThread is called on the thread it stops, so it cannot wait for that
            // thread to end; the wait would never finish.
            crashPath();
        }
    });
    WarningHolder::AddWarning("trigger");
    // ran turns true before the crash path starts, so it does not prove that the file is written.
    // Removing the listener below closes that gap.
    ASSERT_TRUE(waitFor([&] { return ran.load(); }));
    WarningHolder::RemoveWarningListener(handle);  // waits for the listener call to end
    EXPECT_EQ(fileMessages(media), std::vector<std::string>{crashed});

    // Shut-down leaves an empty list behind.
    WarningHolder::AddWarning("after the crash");
    // The file must become an empty array although a warning was raised just before and nothing
    // has removed it.
    WarningHolder::ClearWarningsFile();
    EXPECT_EQ(fileMessages(media), std::vector<std::string>{});
}

}  // namespace
