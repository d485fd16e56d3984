/*
 * Forwards each Application call to the ShellHost it owns. The handler and tasks go straight to
 * host fields, while emissions and the folder picker are posted to the main thread, where the
 * host's bridge and dialog run.
 */
#include "shell/application.hpp"

#include <utility>

#include "shell/events.hpp"
#include "shell/shell_host.hpp"

namespace vh::shell {

Application::Application() : host_(make_shell_host()) {}
Application::~Application() = default;

void Application::set_command_handler(CommandHandler handler) { host_->handler = std::move(handler); }

void Application::spawn_task(std::function<void()> task) { host_->pool.spawn(std::move(task)); }

std::expected<void, std::string> Application::emit(std::string_view event, const json::Value& payload) {
    if (!valid_event_name(event)) return std::unexpected("invalid event name " + std::string(event));
    ShellHost* host = host_.get();
    // The payload is written to JSON text before posting, so the posted work holds only its own
    // name and body strings and not the caller's value.
    const bool posted = host->post([host, name = std::string(event), body = json::write(payload)]() mutable {
        host->bridge->emit(name, std::move(body));
    });
    if (!posted) return std::unexpected(std::string("the window is closed"));
    return {};
}

void Application::pick_folder(PickFolderCallback callback) {
    ShellHost* host = host_.get();
    host->post([host, cb = std::move(callback)]() mutable { host->show_folder_picker(std::move(cb)); });
}

std::expected<void, std::string> Application::run(const AppContext& context) { return host_->run(context); }

}  // namespace vh::shell
