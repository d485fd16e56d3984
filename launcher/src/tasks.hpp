#pragma once
// The task run-time of the asynchronous commands: a pool that grows when every worker is busy,
// so a task that waits (an open dialog, a slow server) never holds up the others.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vh {

class TaskPool {
public:
    TaskPool() = default;
    ~TaskPool();  // waits for every started task
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> task);
    // Blocks until no task is queued or running.
    void wait_idle();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    std::size_t idle_workers_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
};

}  // namespace vh
