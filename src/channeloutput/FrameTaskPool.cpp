#include "channeloutput/FrameTaskPool.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace {

// How long an idle worker waits before it looks at the stop flag again.
constexpr auto IDLE_WAIT = std::chrono::milliseconds(100);
// How long a worker keeps watching for the next pass before it sleeps: the
// passes of one frame follow each other closely, and a sleeping worker
// takes longer to wake than a row takes to prepare.
constexpr auto WATCH_TIME = std::chrono::microseconds(50);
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
        std::lock_guard<std::mutex> guard(wakeLock);
        running.store(false, std::memory_order_release);
    }
    wakeCond.notify_all();
}

void FrameTaskPool::workerLoop() {
    uint64_t seen = passes.load(std::memory_order_acquire);
    while (waitForPass(seen)) {
        joinPass();
    }
    // The last touch of the pool: after it the destructor may free it.
    workers.fetch_sub(1, std::memory_order_acq_rel);
}

bool FrameTaskPool::waitForPass(uint64_t& seen) {
    const auto newPass = [&] { return passes.load(std::memory_order_acquire) != seen; };
    const auto watchEnd = std::chrono::steady_clock::now() + WATCH_TIME;
    while (!newPass() && running.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < watchEnd) {
        std::this_thread::yield();
    }
    if (!newPass()) {
        std::unique_lock<std::mutex> lock(wakeLock);
        wakeCond.wait_for(lock, IDLE_WAIT, [&] { return newPass() || !running.load(std::memory_order_acquire); });
    }
    seen = passes.load(std::memory_order_acquire);
    return running.load(std::memory_order_acquire);
}

void FrameTaskPool::joinPass() {
    // Counted in before looking at the pass: the caller closes the pass
    // before it reads the count, so either it waits for this worker or the
    // worker sees the pass closed and leaves its task alone.
    helpers.fetch_add(1, std::memory_order_seq_cst);
    if (passOpen.load(std::memory_order_seq_cst)) {
        takeTasks();
    }
    if (helpers.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        helpers.notify_all();
    }
}

void FrameTaskPool::takeTasks() {
    const std::function<void(size_t)>& task = *passTask.load(std::memory_order_acquire);
    const size_t size = passSize.load(std::memory_order_acquire);
    for (size_t i = nextTask.fetch_add(1, std::memory_order_relaxed); i < size;
         i = nextTask.fetch_add(1, std::memory_order_relaxed)) {
        task(i);
    }
}

void FrameTaskPool::run(size_t count, const std::function<void(size_t)>& task) {
    if (count == 0) {
        return;
    }
    // Safe to change: the last pass closed with no worker inside it, and a
    // worker looks at a pass only once it sees it open.
    passTask.store(&task, std::memory_order_release);
    passSize.store(count, std::memory_order_release);
    nextTask.store(0, std::memory_order_relaxed);
    passOpen.store(true, std::memory_order_seq_cst);
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        passes.fetch_add(1, std::memory_order_acq_rel);
    }
    wakeCond.notify_all();
    takeTasks();
    passOpen.store(false, std::memory_order_seq_cst);
    for (int inside = helpers.load(std::memory_order_seq_cst); inside != 0;
         inside = helpers.load(std::memory_order_seq_cst)) {
        helpers.wait(inside, std::memory_order_seq_cst);
    }
}
