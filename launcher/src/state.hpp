#pragma once
// The launcher's persistent state, launcher.json, and the default install folders.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vh {

inline constexpr std::string_view kAppIdentifier = "ua.varnhold.launcher";

struct AppState {
    std::optional<std::string> install_dir;
    std::optional<std::string> installed_version;
    std::optional<std::string> demo_install_dir;
    std::optional<std::string> demo_installed_version;

    friend bool operator==(const AppState&, const AppState&) = default;
};

// The full path of launcher.json; creates its folder (a failure is ignored). Without a roaming
// folder it lies in a private place of the temporary folder; when there is none, the error says why.
std::expected<std::string, std::string> state_file_path();

// The lock file that keeps builds from installing at the same time: beside launcher.json, so every
// launcher that shares the player's state meets it, whatever its temporary folder. Error: as
// state_file_path's.
std::expected<std::string, std::string> install_lock_path();

// The launcher's own place in the temporary folder: the folder itself where it is the user's own,
// else ua.varnhold.launcher-UID made for the user alone (platform::private_temp_dir), so no other
// user can plant, link or swap what the launcher keeps there. Error: os_error_text.
std::expected<std::string, std::string> own_temp_dir();

// Reads launcher.json afresh; any problem gives the all-absent record.
AppState load_state();
// Writes the whole record over launcher.json. Error: os_error_text of the failure.
std::expected<void, std::string> save_state(const AppState& state);

// One read-change-write of launcher.json under a lock shared by every writer of this process and
// others, so overlapping changes never lose each other. The change sees the state as it is now.
std::expected<void, std::string> update_state(const std::function<void(AppState&)>& change);

// The default folders as text: a folder name that is not well-formed UTF-8 gets U+FFFD in place.
std::string default_install_dir();
std::string default_demo_install_dir();

// A folder's bytes as text: every ill-formed UTF-8 sequence becomes U+FFFD.
std::string folder_text(std::string_view bytes);

// The executable of a build in an install folder: "Varnhold.exe" when that path exists, else the
// first listing entry whose extension is exactly "exe".
std::optional<std::string> find_game_exe(const std::string& folder);

// The strict reader and the pretty writer of the file's text (exposed for tests and fuzzing).
std::optional<AppState> parse_state(std::string_view bytes);
std::string format_state(const AppState& state);

}  // namespace vh
