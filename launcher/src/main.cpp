// The launcher's start-up: the window shell, the command handler and the application context,
// then the event loop until the window is closed.

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "app.hpp"
#include "app_config.hpp"
#include "commands.hpp"
#include "platform/platform.hpp"
#include "shell/application.hpp"

#ifndef VARNHOLD_API_BASE
#error "VARNHOLD_API_BASE must name the web service (set by CMake)"
#endif

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<vh::AppContext> context;
    std::string error;
};

void build_context(ContextJob& job) {
    try {
        job.context = vh::build_app_context(vh::embedded_page_files());
    } catch (const std::exception& e) {
        job.error = e.what();
    } catch (...) {
        job.error = "unknown failure";
    }
}

// Builds the context on a thread of its own with the given stack and waits for it.
// Error: the system's description of why the thread could not be made.
std::expected<void, std::string> build_context_on_thread(ContextJob& job, std::size_t stack) {
#ifdef _WIN32
    HANDLE thread = CreateThread(
        nullptr, stack,
        [](void* data) -> DWORD {
            build_context(*static_cast<ContextJob*>(data));
            return 0;
        },
        &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return std::unexpected(vh::platform::last_os_error_text());
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    if (rc == 0) {
        rc = pthread_create(
            &thread, &attr,
            [](void* data) -> void* {
                build_context(*static_cast<ContextJob*>(data));
                return nullptr;
            },
            &job);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(vh::platform::os_error_text(rc));
    pthread_join(thread, nullptr);
#endif
    return {};
}

#ifdef VARNHOLD_DESKTOP_TEST
// Only the desktop tests' copy of the launcher: a script from the file named by VARNHOLD_TEST_PROBE
// runs in the page after the bridge, so tests can drive calls the page itself never makes.
void add_test_probe(vh::AppContext& context) {
    static std::string probe;
    const char* path = std::getenv("VARNHOLD_TEST_PROBE");
    if (!path) return;
    std::ifstream in(path, std::ios::binary);
    probe.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    context.bridge_scripts.push_back(probe);
}

// Only the desktop tests' copy: VARNHOLD_TEST_API_BASE names the loopback web service of this one test
// run, so two runs on one machine never share a port.
void use_test_api_base(vh::App& app) {
    if (const char* base = std::getenv("VARNHOLD_TEST_API_BASE")) app.api_base = base;
}
#endif

[[noreturn]] void stop(const std::string& message) {
    vh::shell::report_startup_failure(message);
    std::_Exit(101);
}

}  // namespace

int main() {
    vh::shell::Application shell;

    vh::App app;
    app.api_base = VARNHOLD_API_BASE;
#ifdef VARNHOLD_DESKTOP_TEST
    use_test_api_base(app);
#endif
    app.spawn_task = [&shell](std::function<void()> task) { shell.spawn_task(std::move(task)); };
    app.emit = [&shell](std::string_view name, const vh::json::Value& payload) { return shell.emit(name, payload); };
    app.pick_folder = [&shell](vh::PickFolderCallback callback) { shell.pick_folder(std::move(callback)); };
    shell.set_command_handler([&app](vh::CommandCall call) { return vh::dispatch_command(app, std::move(call)); });

    // The context is built on a thread of its own with a generous stack, and joined before the shell runs.
    ContextJob job;
    if (auto made = build_context_on_thread(job, kContextThreadStack); !made) {
        stop("unable to create thread with 8MiB stack: " + made.error());
    }
    if (!job.context) stop("failed to create the application context: " + job.error);
#ifdef VARNHOLD_DESKTOP_TEST
    add_test_probe(*job.context);
#endif

    if (auto ran = shell.run(*job.context); !ran) stop("error while running Varnhold launcher: " + ran.error());

    // The window is gone and with it the program: tasks still waiting on a dialog or a stalled server
    // are not waited for.
    std::fflush(nullptr);
    std::_Exit(0);
}
