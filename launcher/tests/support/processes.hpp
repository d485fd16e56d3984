#pragma once
// Process helpers of the POSIX tests: run a check as a user whom file modes bind, and wait until
// every program a test started has ended, so a check that nothing was started cannot look too early.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace vh::test {

// Runs a check as a user without root's right to ignore file modes: in place when the tests run
// as such a user, else in a child that became "nobody" and owns the test's folder tree. The check
// answers what went wrong, or nothing.
inline void as_plain_user(const std::string& tree, const std::function<std::string()>& check) {
    if (::geteuid() != 0) {
        const std::string failure = check();
        if (!failure.empty()) ADD_FAILURE() << failure;
        return;
    }
    constexpr uid_t kNobody = 65534;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chown(tree.c_str(), kNobody, kNobody), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(out[0]);
        std::string failure;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            failure = "could not become nobody";
        } else {
            failure = check();
        }
        (void)!::write(out[1], failure.data(), failure.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string failure;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) failure.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!failure.empty()) ADD_FAILURE() << failure;
}

// Makes this process the one that orphaned descendants are handed to, so a program started by a
// child that has since exited (the command runner) stays this process's to wait for.
inline void adopt_orphans() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// Waits until this process has no child left, running or unreaped, and reaps the ones nobody else
// waits for. A program that was started at all has then also done whatever it would do. True when
// that moment came within the limit.
inline bool every_child_ended(std::chrono::seconds limit = std::chrono::seconds(30)) {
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
