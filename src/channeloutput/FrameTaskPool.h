#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    // and returns when all have finished. One thread at a time runs passes.
    void run(size_t count, const std::function<void(size_t)>& task);

    int activeWorkers() const { return workers.load(std::memory_order_acquire); }

private:
    void workerLoop();
    // Waits until a pass newer than `seen` opens or the pool stops; false
    // when the worker should leave.
    bool waitForPass(uint64_t& seen);
    // Takes tasks of the open pass, if one is, until none is left.
    void joinPass();
    // Takes tasks of the open pass until none is left.
    void takeTasks();

    // The pass run is working off. Its tasks are claimed by counting
    // `nextTask` up; `helpers` counts the workers inside it, and run returns
    // only once it has closed the pass and that count is back to 0, so the
    // task and size below change only while no worker reads them.
    std::atomic<const std::function<void(size_t)>*> passTask{nullptr};
    std::atomic<size_t> passSize{0};
    std::atomic<bool> passOpen{false};
    // Each on a cache line of its own: every task claim writes `nextTask`,
    // every worker joining or leaving a pass writes `helpers`, and
    // watching workers read `passes` all the time.
    alignas(64) std::atomic<size_t> nextTask{0};
    alignas(64) std::atomic<int> helpers{0};

    std::atomic<bool> running{false};
    // Counts the passes run has opened; idle workers wait for it to move.
    alignas(64) std::atomic<uint64_t> passes{0};
    std::mutex wakeLock;
    std::condition_variable wakeCond;
    std::atomic<int> workers{0};
};
