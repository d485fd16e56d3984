#pragma once
// The bodies of the launcher's commands that are not the web service's or the installer's.

#include <optional>
#include <string>

#include "app.hpp"
#include "state.hpp"

namespace vh {

json::Value get_state();
std::expected<void, std::string> launch_game();
std::expected<void, std::string> launch_demo();
std::expected<void, std::string> open_folder(const std::string& folder);
std::expected<void, std::string> open_install_dir();
std::expected<void, std::string> open_demo_install_dir();
std::expected<void, std::string> open_url(const std::string& url);
// Blocks its task until the dialog has closed: the folder, null when cancelled, or an error text.
Answer pick_install_dir(const App& app);
Answer download_update(const App& app, const std::string& url, const std::string& sha256, const std::string& version);
Answer download_demo(const App& app, const std::string& url, const std::string& sha256, const std::string& version);

// The dispatcher: true when the name is one of the launcher's commands (the call is then answered,
// now or by its task), false otherwise (the call is left unanswered for the shell to refuse).
bool dispatch_command(App& app, CommandCall call);

}  // namespace vh
