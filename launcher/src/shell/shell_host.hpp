#pragma once
// What stands behind Application's public face in each window shell. What is not the toolkit's
// (the task pool, the command handler, the bridge, the public face itself in application_face.cpp)
// is here once; each shell supplies the hand-over to its main thread, the folder picker and run.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app.hpp"
#include "app_config.hpp"
#include "shell/bridge.hpp"
#include "tasks.hpp"

namespace vh::shell {

class ShellHost {
public:
    virtual ~ShellHost() = default;

    // Safe from any thread: runs the work on the main thread. False once the event loop has ended:
    // the work is then dropped without running.
    virtual bool post(std::function<void()> work) = 0;
    // On the main thread: the system's folder dialog, owned by no window, without blocking.
    virtual void show_folder_picker(PickFolderCallback callback) = 0;
    virtual std::expected<void, std::string> run(const AppContext& context) = 0;

    // Called by run() before the window exists: the bridge over this shell's glue, with the handler.
    void make_bridge(const AppContext& context, ShellGlue& glue, EventBus::Deliver deliver) {
        bridge.emplace(context, glue, std::move(deliver));
        bridge->set_command_handler(std::move(handler));
    }

    TaskPool pool;
    CommandHandler handler;
    std::optional<Bridge> bridge;
};

// The shell of this build.
std::unique_ptr<ShellHost> make_shell_host();

}  // namespace vh::shell
