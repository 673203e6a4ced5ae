#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "commands/Commands.h"
#include "support/TempMediaDir.h"

// A command whose behaviour the test supplies; it can report its deletion.
class LambdaCommand : public Command {
public:
    using Body = std::function<std::unique_ptr<Result>(const std::vector<std::string>&)>;
    LambdaCommand(const std::string& name, Body body, std::atomic<bool>* destroyed = nullptr) :
        Command(name, "test command " + name), body(std::move(body)), destroyed(destroyed) {}
    ~LambdaCommand() override {
        if (destroyed) {
            destroyed->store(true);
        }
    }
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override { return body(args); }

private:
    Body body;
    std::atomic<bool>* destroyed;
};

// "Echo" answers its arguments joined by '|' and records every call.
class EchoCommand : public Command {
public:
    struct Call {
        std::vector<std::string> args;
        std::thread::id thread;
    };

    EchoCommand() : Command("Echo", "Answers its arguments") {
        args.emplace_back("text", "string", "Text");
    }
    std::unique_ptr<Result> run(const std::vector<std::string>& a) override {
        std::string joined;
        for (size_t i = 0; i < a.size(); i++) {
            joined += (i ? "|" : "") + a[i];
        }
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back({a, std::this_thread::get_id()});
        return std::make_unique<Result>(joined);
    }
    std::vector<Call> takeCalls() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(calls, {});
    }

private:
    std::mutex lock;
    std::vector<Call> calls;
};

// A result that finishes on its `polls`-th isDone().
class LaterResult : public Command::Result {
public:
    LaterResult(int polls, std::string text) : remaining(polls), finalText(std::move(text)) {}
    bool isDone() override {
        if (remaining > 0 && --remaining == 0) {
            m_result = finalText;
        }
        return remaining == 0;
    }

private:
    int remaining;
    std::string finalText;
};

// Each test starts with an empty manager, its own media folder and the test
// thread as the main thread; whatever it registered is dropped afterwards.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        MarkMainThread();
        CommandManager::INSTANCE.Cleanup();
        echo = new EchoCommand();
        CommandManager::INSTANCE.addCommand(std::unique_ptr<Command>(echo));
    }
    void TearDown() override {
        CommandManager::INSTANCE.Cleanup();
        Timers::INSTANCE.fireTimersInternal(GetTimeMS());
    }
    void fireTimers() { Timers::INSTANCE.fireTimersInternal(GetTimeMS()); }

    TempMediaDir media;
    EchoCommand* echo = nullptr;  // owned by the manager
};
