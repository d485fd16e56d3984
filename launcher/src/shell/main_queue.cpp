#include "shell/main_queue.hpp"

#include <chrono>
#include <system_error>
#include <utility>

namespace vh::shell {
namespace {

// How long a failed wake-up waits before it is tried again: a full message queue drains meanwhile.
constexpr std::chrono::milliseconds kRetryDelay{10};

}  // namespace

MainQueue::~MainQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    retry_signal_.notify_all();
    if (retrier_.joinable()) retrier_.join();
}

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
    // Outside the lock, so a toolkit that runs the loop's work at once cannot deadlock on it.
    if (wake_()) return;
    // The claim stays: posts that come meanwhile rely on this wake-up, so it is owed until sent. It is
    // tried again from a thread of the queue's own, never here, since the poster may be the main thread,
    // whose loop must run for a full message queue to drain.
    std::lock_guard lock(mutex_);
    retry_owed_ = true;
    if (!retrier_.joinable()) {
        try {
            retrier_ = std::thread([this] { retry_wakes(); });
        } catch (const std::system_error&) {
            // No thread to retry from: the next post after run() has taken the jobs asks again.
            retry_owed_ = false;
            woken_ = false;
            return;
        }
    }
    retry_signal_.notify_all();
}

void MainQueue::retry_wakes() {
    std::unique_lock lock(mutex_);
    for (;;) {
        retry_signal_.wait(lock, [this] { return retry_owed_ || stopping_; });
        if (stopping_) return;
        // Waits out the delay, unless the queue is being destroyed.
        if (retry_signal_.wait_for(lock, kRetryDelay, [this] { return stopping_; })) return;
        if (!open_ || !woken_) {
            // Closed, or run() took the jobs meanwhile: nothing is owed any more.
            retry_owed_ = false;
            continue;
        }
        lock.unlock();
        const bool sent = wake_();
        lock.lock();
        if (sent) retry_owed_ = false;
    }
}

void MainQueue::run() {
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(mutex_);
        woken_ = false;
        jobs.swap(jobs_);
    }
    for (auto& job : jobs) {
        {
            std::lock_guard lock(mutex_);
            if (!open_) return;
        }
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

}  // namespace vh::shell
