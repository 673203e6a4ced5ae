#include "channeloutput/FrameTaskPool.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace {

// How long an idle worker waits before it looks at the stop flag again.
constexpr auto IDLE_WAIT = std::chrono::milliseconds(100);
// How long the preparing thread sleeps while its last tasks run elsewhere.
constexpr auto BUSY_WAIT = std::chrono::microseconds(100);
constexpr auto EXIT_POLL = std::chrono::milliseconds(5);

} // namespace

FrameTaskPool::~FrameTaskPool() {
    stop();
    while (workers.load(std::memory_order_acquire) > 0) {
        std::this_thread::sleep_for(EXIT_POLL);
    }
}

unsigned FrameTaskPool::start(unsigned count) {
    running.store(true, std::memory_order_release);
    unsigned started = 0;
    for (unsigned i = 0; i < count; i++) {
        // Counted before the thread exists, so that a destructor running
        // right after start waits for it.
        workers.fetch_add(1, std::memory_order_acq_rel);
        try {
            std::thread([this] { workerLoop(); }).detach();
            started++;
        } catch (const std::system_error& e) {
            workers.fetch_sub(1, std::memory_order_acq_rel);
            LogErr(Loggers::ChannelOut, "Could not start frame worker %u of %u (%s); the output thread does its work\n",
                   i + 1, count, e.what());
            break;
        }
    }
    return started;
}

void FrameTaskPool::stop() {
    {
        std::lock_guard<std::mutex> guard(taskLock);
        running.store(false, std::memory_order_release);
    }
    taskCond.notify_all();
}

void FrameTaskPool::workerLoop() {
    while (running.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(taskLock);
        const auto deadline = std::chrono::steady_clock::now() + IDLE_WAIT;
        bool timedOut = false;
        while (tasks.empty() && running.load(std::memory_order_acquire) && !timedOut) {
            timedOut = taskCond.wait_until(lock, deadline) == std::cv_status::timeout;
        }
        if (tasks.empty()) {
            continue;
        }
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
    }
    // The last touch of the pool: after it the destructor may free it.
    workers.fetch_sub(1, std::memory_order_acq_rel);
}

void FrameTaskPool::run(size_t count, const std::function<void(size_t)>& task) {
    std::atomic<int> pending{0};
    {
        std::lock_guard<std::mutex> guard(taskLock);
        for (size_t i = 0; i < count; i++) {
            pending.fetch_add(1, std::memory_order_relaxed);
            tasks.emplace_back([&task, &pending, i] {
                task(i);
                pending.fetch_sub(1, std::memory_order_acq_rel);
            });
        }
    }
    taskCond.notify_all();
    processTasks(pending);
}

void FrameTaskPool::processTasks(std::atomic<int>& pending) {
    std::unique_lock<std::mutex> lock(taskLock);
    while (pending.load(std::memory_order_acquire) >= 1) {
        std::function<void()> task;
        if (!tasks.empty()) {
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        lock.unlock();
        if (task) {
            task();
        } else {
            std::this_thread::sleep_for(BUSY_WAIT);
        }
        lock.lock();
    }
}
