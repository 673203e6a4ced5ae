#pragma once

#include <future>
#include <memory>
#include <utility>

namespace httpserver {

// A value that worker threads take hold of while they use it and that its
// owner can take away: retire() waits until the last hold is let go, so
// whatever the value refers to may be destroyed once it returns.
template <typename T>
class Retirable {
public:
    explicit Retirable(T value) {
        auto released = std::make_shared<std::promise<void>>();
        releasedFuture = released->get_future();
        held = std::shared_ptr<const T>(new T(std::move(value)), [released](const T* gone) {
            delete gone;
            released->set_value();
        });
    }

    // A hold for one use.
    const std::shared_ptr<const T>& get() const { return held; }
    // Lets go of the value and waits until every hold has been let go.
    void retire() {
        held.reset();
        releasedFuture.wait();
    }

private:
    std::shared_ptr<const T> held;
    std::future<void> releasedFuture;
};

} // namespace httpserver
