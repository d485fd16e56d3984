#include "commands.hpp"

#include <future>
#include <memory>

#include "platform/platform.hpp"
#include "state.hpp"

namespace vh {
namespace {

// Windows shows folders with "explorer" and hands addresses to "rundll32 url.dll,FileProtocolHandler";
// the desktop's stand-in for both is xdg-open.
#ifdef _WIN32
platform::SpawnRequest folder_viewer(const std::string& folder) { return {"explorer", {folder}, {}}; }
platform::SpawnRequest address_handler(const std::string& url) {
    return {"rundll32", {"url.dll,FileProtocolHandler", url}, {}};
}
#else
platform::SpawnRequest folder_viewer(const std::string& folder) { return {"xdg-open", {folder}, {}}; }
platform::SpawnRequest address_handler(const std::string& url) { return {"xdg-open", {url}, {}}; }
#endif

std::expected<void, std::string> launch_from(const std::optional<std::string>& folder) {
    if (!folder) return std::unexpected(std::string("not_installed"));
    auto exe = find_game_exe(*folder);
    if (!exe) return std::unexpected(std::string("exe_not_found"));
    // A path without a separator (the folder was empty) names a file here, never a program to search for.
    if (exe->find('/') == std::string::npos && exe->find('\\') == std::string::npos) exe = "./" + *exe;
    auto started = platform::spawn_detached({*exe, {}, *folder});
    if (!started) return std::unexpected("failed to launch: " + started.error());
    return {};
}

}  // namespace

json::Value get_state() {
    const AppState state = load_state();
    return json::Object{
        {"install_dir", state.install_dir.value_or(default_install_dir())},
        {"installed_version", state.installed_version.value_or("")},
        {"demo_install_dir", state.demo_install_dir.value_or(default_demo_install_dir())},
        {"demo_installed_version", state.demo_installed_version.value_or("")},
    };
}

std::expected<void, std::string> launch_game() { return launch_from(load_state().install_dir); }
std::expected<void, std::string> launch_demo() { return launch_from(load_state().demo_install_dir); }

std::expected<void, std::string> open_folder(const std::string& folder) {
    (void)platform::create_dirs(folder);  // only a convenience: the viewer shows what is there
    return platform::spawn_detached(folder_viewer(folder));
}

std::expected<void, std::string> open_install_dir() {
    return open_folder(load_state().install_dir.value_or(default_install_dir()));
}

std::expected<void, std::string> open_demo_install_dir() {
    return open_folder(load_state().demo_install_dir.value_or(default_demo_install_dir()));
}

std::expected<void, std::string> open_url(const std::string& url) {
    const auto colon = url.find(':');
    std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (colon == std::string::npos || (scheme != "http" && scheme != "https" && scheme != "mailto")) {
        return std::unexpected(std::string("url_scheme_not_allowed"));
    }
    return platform::spawn_detached(address_handler(url));
}

Answer pick_install_dir(const App& app) {
    // A one-shot channel: the dialog destroying the callback unanswered breaks the promise.
    auto channel = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = channel->get_future();
    app.pick_folder([channel](std::optional<std::string> folder) { channel->set_value(std::move(folder)); });
    channel.reset();

    std::optional<std::string> picked;
    try {
        picked = answer.get();
    } catch (const std::future_error&) {
        return std::unexpected(std::string("channel closed"));
    }
    if (!picked) return json::Value{};

    // Folder names are bytes on this system; the page and the file get text.
    std::string folder = folder_text(*picked);
    auto saved = update_state([&](AppState& state) { state.install_dir = folder; });
    if (!saved) return std::unexpected(saved.error());
    return json::Value{std::move(folder)};
}

}  // namespace vh
