#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

// Worker threads that share the per-frame work of an output with the
// thread that prepares the frame. The workers are detached; the pool's
// destructor stops them and waits until every one has left its loop, so
// nothing a worker uses is freed under it.
class FrameTaskPool {
public:
    FrameTaskPool() = default;
    ~FrameTaskPool();
    FrameTaskPool(const FrameTaskPool&) = delete;
    FrameTaskPool& operator=(const FrameTaskPool&) = delete;

    // Starts `workers` threads (none: the calling thread of run does all the
    // work). Returns how many started; a thread the system refuses is
    // logged and left out.
    unsigned start(unsigned workers);
    // Tells the workers to leave; they notice at once, or within the wait
    // time-out of 100 ms.
    void stop();
    // Runs task(0) ... task(count - 1) on the workers and the calling thread
    // and returns when all have finished.
    void run(size_t count, const std::function<void(size_t)>& task);

    int activeWorkers() const { return workers.load(std::memory_order_acquire); }

private:
    void workerLoop();
    // Works off queued tasks until `pending` drops below 1.
    void processTasks(std::atomic<int>& pending);

    std::deque<std::function<void()>> tasks;
    std::atomic<bool> running{false};
    std::mutex taskLock;
    std::condition_variable taskCond;
    std::atomic<int> workers{0};
};
