#pragma once
// Steps run as another user than the test's own, in a child process that became that user: a user
// without root's right to ignore file modes, or a second user of the machine who shares its
// temporary folder with the player.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vh::testing {

// A check running as another user in a forked child; what it answers (a failure, or nothing) comes
// back through a pipe. Fork only while the test runs no thread of its own, since the child runs on.
class AsUser {
public:
    AsUser(uid_t uid, gid_t gid, const std::function<std::string()>& check) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(out[0]);
            std::string answer;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                answer = "could not become user " + std::to_string(uid);
            } else {
                answer = check();
            }
            (void)!::write(out[1], answer.data(), answer.size());
            ::_exit(0);
        }
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(out[0]);
            return;
        }
        from_child_ = out[0];
    }
    ~AsUser() { (void)join(); }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;

    // Waits for the child; its answer, or why there is none.
    std::string join() {
        if (pid_ < 0) return "could not start a child process";
        if (from_child_ < 0) return answer_;
        char buf[4096];
        for (ssize_t n; (n = ::read(from_child_, buf, sizeof buf)) > 0;) answer_.append(buf, static_cast<std::size_t>(n));
        ::close(from_child_);
        from_child_ = -1;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            answer_ += " (the child did not end normally)";
        }
        return answer_;
    }

private:
    pid_t pid_ = -1;
    int from_child_ = -1;
    std::string answer_;
};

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
    const std::string failure = AsUser(kNobody, kNobody, check).join();
    if (!failure.empty()) ADD_FAILURE() << failure;
}

// A user of the machine made for one test with useradd and removed with userdel when the object
// goes. Only root can make one: elsewhere, or where useradd fails, skip_reason() says why.
class ThrowawayUser {
public:
    ThrowawayUser() : name_("vh-test-" + std::to_string(::getpid())) {
        if (::geteuid() != 0) {
            skip_reason_ = "making a second user needs root";
            return;
        }
        if (!run({"/usr/sbin/useradd", "--system", "--no-create-home", "--no-user-group", "--shell", "/usr/sbin/nologin",
                  name_})) {
            skip_reason_ = "useradd could not make the user " + name_;
            return;
        }
        made_ = true;
        const passwd* entry = ::getpwnam(name_.c_str());
        if (entry == nullptr) {
            skip_reason_ = "the user " + name_ + " that useradd made cannot be found";
            return;
        }
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
    }
    ~ThrowawayUser() {
        if (made_) (void)run({"/usr/sbin/userdel", name_});
    }
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    const std::optional<std::string>& skip_reason() const { return skip_reason_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    static bool run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string name_;
    std::optional<std::string> skip_reason_;
    bool made_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace vh::testing
