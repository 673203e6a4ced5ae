#include "base/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/timers.h"
#include "base/timeutil.h"

namespace {

// Records what the event bus asks of a transport.
class FakeHandler : public EventHandler {
public:
    bool Publish(const std::string& topic, const std::string& text) override {
        record("publish " + topic + "=" + text);
        return true;
    }
    bool Publish(const std::string& topic, int value) override {
        record("publish " + topic + "=" + std::to_string(value) + " (int)");
        return true;
    }
    void RegisterCallback(const std::string& topic) override { record("register " + topic); }
    void RemoveCallback(const std::string& topic) override { record("remove " + topic); }
    void PrepareForShutdown() override { record("shutdown"); }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(lock);
        return log;
    }
    size_t count(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        return std::count(log.begin(), log.end(), call);
    }

private:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        log.push_back(call);
    }
    std::mutex lock;
    std::vector<std::string> log;
};

using Strings = std::vector<std::string>;

// The bus is process-wide: every test detaches its handlers and topics.
class EventsTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto* h : attached) {
            Events::RemoveEventHandler(h);
        }
        for (const auto& t : topics) {
            Events::RemoveCallback(t);
        }
        Timers::INSTANCE.fireTimersInternal(GetTimeMS());  // nothing queued may outlive the test
    }
    void attach(FakeHandler& h) {
        Events::AddEventHandler(&h);
        attached.push_back(&h);
    }
    void addCallback(const std::string& topic, Events::Callback cb) {
        Events::AddCallback(topic, std::move(cb));
        topics.push_back(topic);
    }
    std::vector<FakeHandler*> attached;
    Strings topics;
};

TEST(EventTopics, WildcardMatching) {
    struct Case {
        const char* pattern;
        const char* topic;
        bool matches;
    };
    const Case cases[] = {
        {"/system/shutdown", "/system/shutdown", true},
        {"/system/shutdown", "/system/shutdow", false},
        {"/system/shutdown", "/system/shutdown/now", false},
        {"/system/vyrd/#", "/system/vyrd/restart", true},
        {"/system/vyrd/#", "/system/vyrd/a/b/c", true},
        {"/system/vyrd/#", "/system/vyrd", true},  // '#' also covers the parent level
        {"/system/vyrd/#", "/system/vyrdx/stop", false},
        {"/system/vyrd/#", "/system", false},
        {"#", "/any/thing", true},
        {"/set/+/volume", "/set/left/volume", true},
        {"/set/+/volume", "/set//volume", true},  // an empty level is still a level
        {"/set/+/volume", "/set/a/b/volume", false},
        {"/set/+", "/set", false},
        {"/set/+/#", "/set/playlist", true},
        {"+/+", "/set", true},
        {"/set/#/x", "/set/a/x", false},  // '#' only as the last level
        {"/set/pl+", "/set/playlist", false},  // wildcards are whole levels only
        {"/set/pl#", "/set/pl#", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.topic);
        EXPECT_EQ(Events::TopicMatches(c.pattern, c.topic), c.matches);
    }
}

TEST_F(EventsTest, PublishesReachEveryHandlerUntilRemoved) {
    FakeHandler first, second;
    attach(first);
    attach(second);
    Events::AddEventHandler(&first);  // added twice: still one delivery

    Events::Publish("playlist/media/title", "Overture");
    Events::Publish("playlist/sequence/secondsTotal", 93);
    Events::Ready();
    Events::RemoveEventHandler(&second);
    Events::PrepareForShutdown();

    EXPECT_EQ(first.calls(), (Strings{"publish playlist/media/title=Overture",
                                      "publish playlist/sequence/secondsTotal=93 (int)", "publish ready=1 (int)",
                                      "publish ready=0 (int)", "shutdown"}));
    EXPECT_EQ(second.calls(), (Strings{"publish playlist/media/title=Overture",
                                       "publish playlist/sequence/secondsTotal=93 (int)", "publish ready=1 (int)"}));
}

TEST_F(EventsTest, HandlersLearnOfTopicsRegisteredBeforeAndAfter) {
    FakeHandler early, late;
    attach(early);
    addCallback("/system/vyrd/#", [](const std::string&, const std::string&) {});
    addCallback("/system/shutdown", [](const std::string&, const std::string&) {});
    addCallback("/system/shutdown", [](const std::string&, const std::string&) {});  // replaces, no new topic
    attach(late);
    addCallback("/set/playlist", [](const std::string&, const std::string&) {});
    Events::RemoveCallback("/system/shutdown");
    Events::RemoveCallback("/never/registered");

    const Strings expected{"register /system/vyrd/#", "register /system/shutdown", "register /set/playlist",
                           "remove /system/shutdown"};
    EXPECT_EQ(early.calls(), expected);
    EXPECT_EQ(late.calls(), expected);
}

TEST_F(EventsTest, CallbacksFromOtherThreadsRunOnTheMainThread) {
    MarkMainThread();
    struct Call {
        std::string which, topic, payload;
        bool onMainThread;
    };
    std::vector<Call> calls;  // written on the main thread only
    auto recorder = [&](const std::string& which) {
        return [&calls, which](const std::string& topic, const std::string& payload) {
            calls.push_back({which, topic, payload, IsMainThread()});
        };
    };
    addCallback("/system/vyrd/#", recorder("vyrd"));
    addCallback("/system/+/restart", recorder("restart"));
    addCallback("/gone", recorder("gone"));

    std::thread transport([] {
        // A transport that matched the topic itself names the registration.
        Events::InvokeCallback("/system/vyrd/#", "/system/vyrd/stop", "");
        // One that does not leaves the matching to the bus.
        Events::InvokeCallback("/system/vyrd/restart", "now");
        Events::InvokeCallback("/gone", "/gone", "late");
    });
    transport.join();
    EXPECT_TRUE(calls.empty());  // nothing runs until the main loop does

    Events::RemoveCallback("/gone");  // removed before the main loop got to it
    Timers::INSTANCE.fireTimersInternal(GetTimeMS());

    // Queued work items may run in any order; each one is checked.
    Strings seen;
    for (const auto& c : calls) {
        EXPECT_TRUE(c.onMainThread) << c.which;
        seen.push_back(c.which + " " + c.topic + " '" + c.payload + "'");
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (Strings{"restart /system/vyrd/restart 'now'", "vyrd /system/vyrd/restart 'now'",
                             "vyrd /system/vyrd/stop ''"}));

    // On the main thread itself the callback runs at once.
    calls.clear();
    Events::InvokeCallback("/system/vyrd/#", "/system/vyrd/x", "p");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].payload, "p");
}

TEST_F(EventsTest, TopicsAndHandlersAddedConcurrentlyAreEachRegisteredOnce) {
    constexpr int handlerCount = 8;
    constexpr int topicCount = 40;
    std::vector<FakeHandler> handlers(handlerCount);
    std::vector<std::thread> threads;
    for (int h = 0; h < handlerCount; ++h) {
        threads.emplace_back([&, h] {
            Events::AddEventHandler(&handlers[h]);
            Events::Publish("status", h);
        });
    }
    for (int t = 0; t < topicCount; ++t) {
        topics.push_back("/race/" + std::to_string(t));
    }
    threads.emplace_back([&] {
        for (const auto& t : topics) {
            Events::AddCallback(t, [](const std::string&, const std::string&) {});
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    for (auto& h : handlers) {
        attached.push_back(&h);
        for (const auto& t : topics) {
            EXPECT_EQ(h.count("register " + t), 1u) << t;
        }
    }
}

}  // namespace
