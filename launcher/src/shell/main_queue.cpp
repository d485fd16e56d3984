#include "shell/main_queue.hpp"

#include <utility>

namespace vh::shell {

bool MainQueue::post(std::function<void()> work) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Refused work is destroyed after the lock is released: it may hold a call that answers
        // (and so posts) as it goes.
        if (!open_) return false;
        jobs_.push_back(std::move(work));
        wake = claim_wake();
    }
    if (wake) wake_now();
    return true;
}

void MainQueue::attach(Wake wake) {
    bool now = false;
    {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
        attached_ = true;
        now = !jobs_.empty() && claim_wake();
    }
    if (now) wake_now();
}

bool MainQueue::claim_wake() {
    if (!attached_ || woken_ || !open_) return false;
    woken_ = true;
    return true;
}

void MainQueue::wake_now() {
    // Outside the lock, so a toolkit that runs the loop's work at once cannot deadlock on it. When
    // the wake-up could not be sent, the next post tries again.
    if (wake_()) return;
    std::lock_guard lock(mutex_);
    woken_ = false;
}

void MainQueue::run() {
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(mutex_);
        woken_ = false;
        jobs.swap(jobs_);
    }
    for (auto& job : jobs) {
        if (!is_open()) return;
        job();
    }
}

void MainQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        dropped.swap(jobs_);
    }
    // Destroyed unlocked: a dropped job may hold a call that answers (and so posts) as it goes.
}

bool MainQueue::is_open() {
    std::lock_guard lock(mutex_);
    return open_;
}

}  // namespace vh::shell
