#pragma once
// Work handed to the main thread from any thread, for both window shells. Each toolkit supplies one
// wake-up: a call that makes its main loop call run() soon. The queue asks for a wake-up only when it
// goes from empty to non-empty, so a busy main thread has at most one wake-up waiting in its loop
// however many jobs arrive (the system caps the messages a thread may have waiting).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vh::shell {

class MainQueue {
public:
    // Safe from any thread: asks the toolkit's loop to call run(); false when it could not.
    using Wake = std::function<bool()>;

    MainQueue() = default;
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Safe from any thread: queues the work. Until the toolkit attaches, it waits; once the queue is
    // closed nothing more is accepted (false), so late answers of running tasks are dropped.
    bool post(std::function<void()> work);
    // On the main thread, once: from now on posts wake the loop; work already waiting wakes it now.
    void attach(Wake wake);
    // On the main thread: runs the work queued so far, in order; work it posts waits for the next
    // wake-up. Stops at once when a job closes the queue.
    void run();
    // On the main thread, when the loop ends: the waiting work is dropped unrun.
    void close();

private:
    // Called with the lock held: whether this post should wake the loop.
    bool claim_wake();
    void wake_now();
    // The retry thread's body: tries the owed wake-up again until one is sent or the queue closes.
    void retry_wakes();

    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    // Written once by attach under the lock, only read after it.
    Wake wake_;
    bool attached_ = false;
    // A wake-up is on its way, or owed and being retried, and run() has not yet taken the jobs. It is
    // never cleared by a failed wake-up: whoever claimed it keeps trying, so no job waits without one.
    bool woken_ = false;
    bool open_ = true;
    // A wake-up failed and the retry thread owes it; stopping_ ends that thread with the queue.
    bool retry_owed_ = false;
    bool stopping_ = false;
    std::condition_variable retry_signal_;
    std::thread retrier_;
};

}  // namespace vh::shell
