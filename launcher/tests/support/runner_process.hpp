#pragma once
// Drives the command runner (varnhold-cmd) as a child process: the seam of the integration tests.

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
    int exit_code = -1;
};

// Feeds the lines to a fresh runner, closes its input, and collects its output until it exits.
// The child inherits this process's environment, so tests set HOME, XDG_* and PATH first.
inline RunResult run_cmd(const std::vector<std::string>& input, const std::vector<std::string>& args) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return {};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);

    std::vector<std::string> argv_text{VARNHOLD_CMD_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (spawned != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return {};
    }

    std::string pending;
    for (const auto& line : input) pending += line + "\n";
    std::size_t written = 0;
    std::string output;
    bool input_open = true;
    for (;;) {
        if (input_open && written == pending.size()) {
            ::close(to_child[1]);
            input_open = false;
        }
        pollfd fds[2] = {{from_child[0], POLLIN, 0}, {input_open ? to_child[1] : -1, POLLOUT, 0}};
        if (::poll(fds, 2, 60'000) <= 0) {
            ::kill(pid, SIGKILL);  // a runner that hangs for a minute fails the test
            break;
        }
        if (fds[1].revents & (POLLOUT | POLLERR)) {
            const auto n = ::write(to_child[1], pending.data() + written, pending.size() - written);
            if (n <= 0) written = pending.size();
            else written += static_cast<std::size_t>(n);
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[4096];
            const auto n = ::read(from_child[0], buffer, sizeof buffer);
            if (n <= 0) break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (input_open) ::close(to_child[1]);
    ::close(from_child[0]);

    RunResult result;
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        result.lines.push_back(output.substr(start, end - start));
    }
    return result;
}

}  // namespace vh::test
