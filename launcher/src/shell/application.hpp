#pragma once
// The window shell on GTK 3 and WebKitGTK: the one window "main" with the page inside, the bridge
// between page and program, event delivery, the folder dialog and the task run-time.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app.hpp"
#include "app_config.hpp"
#include "shell/bridge.hpp"

namespace vh::shell {

class ShellHost;

class Application {
public:
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    void set_command_handler(CommandHandler handler);

    // Safe from any thread.
    void spawn_task(std::function<void()> task);
    // Safe from any thread: delivered on the main thread to every listener of the page, or kept until
    // the page listens for it.
    std::expected<void, std::string> emit(std::string_view event, const json::Value& payload);
    // Safe from any thread: shows the system's folder dialog, owned by no window, without blocking.
    // The callback runs once on the main thread, or is destroyed uncalled when the dialog cannot be shown.
    void pick_folder(PickFolderCallback callback);

    // Opens the display, creates the window from the context and runs the event loop on the calling
    // thread until the window is closed. Error: why the shell could not be built or started.
    std::expected<void, std::string> run(const AppContext& context);

private:
    std::unique_ptr<ShellHost> host_;
};

// Writes a start-up failure to the standard error stream. A Windows program started from the desktop
// has no such stream, so there the player also sees it in a message box.
void report_startup_failure(const std::string& message);

}  // namespace vh::shell
