/*
 * Runs each spawned task on a worker thread, starting a new thread when queued tasks outnumber
 * idle workers; workers stay until the destructor. One mutex guards the queue and counters, and
 * idle_ signals once nothing is queued or running.
 */
#include "tasks.hpp"

namespace vh {

TaskPool::~TaskPool() {
    // Every queued task finishes before stopping_ is set.
    wait_idle();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void TaskPool::spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // With one idle worker and two queued tasks, a new thread starts, so no task waits behind
    // another.
    if (idle_workers_ >= queue_.size()) {
        wake_.notify_one();
    } else {
        workers_.emplace_back([this] { work(); });
    }
}

void TaskPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void TaskPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_workers_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_workers_;
        if (queue_.empty()) return;  // stopping
        auto task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        task();
        task = nullptr;  // release what the task captured before it counts as done
        lock.lock();
        --running_;
        if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace vh
