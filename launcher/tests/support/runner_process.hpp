#pragma once
// Drives the command runner (varnhold-cmd) as a child process: the seam of the integration tests.

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace vh::test {

struct RunResult {
    std::vector<std::string> lines;  // everything the runner printed, one entry a line
    int exit_code = -1;              // -1 when it did not exit by itself (a signal ended it)
};

// A fresh runner fed the given lines, its input closed after them. It runs while the test goes
// on, so the test may signal it; finish() collects its output until it exits. The child inherits
// this process's environment, so tests set HOME, XDG_* and PATH first.
class Runner {
public:
    Runner(const std::vector<std::string>& input, const std::vector<std::string>& args) {
        for (const auto& line : input) pending_ += line + "\n";
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0) return;
        if (::pipe2(from_child, O_CLOEXEC) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);

        std::vector<std::string> argv_text{VARNHOLD_CMD_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argv_text) argv.push_back(arg.data());
        argv.push_back(nullptr);

        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_child_ = to_child[1];
        from_child_ = from_child[0];
        if (spawned != 0) pid_ = -1;
        // What fits into the pipe goes at once, so the runner starts on it before finish().
        (void)::fcntl(to_child_, F_SETFL, O_NONBLOCK);
        write_input();
    }
    ~Runner() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            (void)finish();
        }
        if (to_child_ >= 0) ::close(to_child_);
        if (from_child_ >= 0) ::close(from_child_);
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until a signal stopped the runner (every thread of it); false when it ended instead.
    bool wait_stopped() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WUNTRACED) != pid_) return false;
        if (WIFSTOPPED(status)) return true;
        reaped_ = true;
        if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
        return false;
    }

    // Writes the rest of the input, reads every output line until the runner closes its output
    // and waits for it. A runner that prints nothing for a minute is killed: the test fails
    // instead of hanging.
    RunResult finish() {
        std::string output;
        while (from_child_ >= 0) {
            pollfd fds[2] = {{from_child_, POLLIN, 0}, {to_child_, POLLOUT, 0}};
            if (::poll(fds, 2, 60'000) <= 0) {
                ::kill(pid_, SIGKILL);
                break;
            }
            if (fds[1].revents & (POLLOUT | POLLERR)) write_input();
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                char buffer[4096];
                const auto n = ::read(from_child_, buffer, sizeof buffer);
                if (n <= 0) break;
                output.append(buffer, static_cast<std::size_t>(n));
            }
        }
        RunResult result;
        if (pid_ > 0 && !reaped_) {
            int status = 0;
            if (::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
            reaped_ = true;
        }
        result.exit_code = exit_code_;
        std::size_t start = 0;
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
            result.lines.push_back(output.substr(start, end - start));
        }
        return result;
    }

private:
    // Writes what the pipe takes now, and closes it after the last line.
    void write_input() {
        while (to_child_ >= 0 && written_ < pending_.size()) {
            const auto n = ::write(to_child_, pending_.data() + written_, pending_.size() - written_);
            if (n < 0 && errno == EAGAIN) return;
            written_ = n <= 0 ? pending_.size() : written_ + static_cast<std::size_t>(n);
        }
        if (to_child_ >= 0) {
            ::close(to_child_);
            to_child_ = -1;
        }
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
    std::size_t written_ = 0;
    bool reaped_ = false;
    int exit_code_ = -1;
};

// Feeds the lines to a fresh runner, closes its input, and collects its output until it exits.
inline RunResult run_cmd(const std::vector<std::string>& input, const std::vector<std::string>& args) {
    return Runner(input, args).finish();
}

}  // namespace vh::test
