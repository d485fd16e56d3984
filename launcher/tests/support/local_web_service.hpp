#pragma once
// tools/webservice.py, the stand-in for the maker's web service, as a child process on a free port.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/patience.hpp"

extern char** environ;

namespace vh::test {

inline constexpr const char* kWebServicePath = VH_WEBSERVICE_PATH;

// tools/webservice.py as a child process on a free port, ended with SIGTERM.
class LocalWebService {
public:
    explicit LocalWebService(std::vector<std::string> options) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{"python3", kWebServicePath, "--port", "0"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Building its archives takes the service a while, and far longer on a busy machine: it
        // has started when its first line comes, or failed when its output closes without one.
        const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
        std::string line;
        while (pid_ > 0 && line.find('\n') == std::string::npos) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[256];
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        const std::string prefix = "listening on ";
        if (line.starts_with(prefix)) base_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
    }
    ~LocalWebService() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    LocalWebService(const LocalWebService&) = delete;
    LocalWebService& operator=(const LocalWebService&) = delete;

    const std::string& base() const { return base_; }

private:
    pid_t pid_ = -1;
    std::string base_;
};

}  // namespace vh::test
