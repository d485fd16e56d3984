#pragma once
// Process helpers of the POSIX tests: wait until every program a test started has ended, so a check
// that nothing was started cannot look too early.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include "support/patience.hpp"

namespace vh::test {

// Makes this process the one that orphaned descendants are handed to, so a program started by a
// child that has since exited (the command runner) stays this process's to wait for.
inline void adopt_orphans() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// Waits until this process has no child left, running or unreaped, and reaps the ones nobody else
// waits for. A program that was started at all has then also done whatever it would do. True when
// that moment came within the limit.
inline bool every_child_ended(std::chrono::seconds limit = kMustHappen) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
        if (reaped > 0) continue;
        if (reaped < 0 && errno == ECHILD) return true;
        if (reaped < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace vh::test
