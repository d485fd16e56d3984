#include "state.hpp"

#include <filesystem>

#include "json/json.hpp"
#include "platform/platform.hpp"

namespace vh {
namespace {

constexpr std::string_view kGameExe = "Varnhold.exe";

// The part of a file name after its last dot; a name whose only dot leads it has none.
bool has_exe_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "exe";
}

// A listing entry's name as text. On Windows a name that is not well-formed UTF-16 has no text
// form to start it by, and the library's own conversion would throw, so such an entry is passed over.
std::optional<std::string> entry_name(const std::filesystem::path& path) {
#ifdef _WIN32
    return platform::from_wide_strict(path.filename().native());
#else
    const auto name = path.filename().u8string();
    return std::string(reinterpret_cast<const char*>(name.data()), name.size());
#endif
}

constexpr std::string_view kStateFileName = "launcher.json";

struct Field {
    std::string_view key;
    std::optional<std::string> AppState::*member;
};

constexpr Field kFields[] = {
    {"install_dir", &AppState::install_dir},
    {"installed_version", &AppState::installed_version},
    {"demo_install_dir", &AppState::demo_install_dir},
    {"demo_installed_version", &AppState::demo_installed_version},
};

constexpr std::string_view kFieldKeys[] = {kFields[0].key, kFields[1].key, kFields[2].key, kFields[3].key};
static_assert(std::size(kFieldKeys) == std::size(kFields));

AppState load_from(const std::string& path) {
    const auto bytes = platform::read_file(path);
    if (!bytes) return {};
    return parse_state(*bytes).value_or(AppState{});
}

}  // namespace

std::string state_file_path() {
    const auto roaming = platform::roaming_app_data_dir();
    const std::string folder = roaming ? platform::join_path(*roaming, kAppIdentifier) : platform::temp_dir();
    (void)platform::create_dirs(folder);  // a failure shows up when the file itself is opened
    return platform::join_path(folder, kStateFileName);
}

AppState load_state() { return load_from(state_file_path()); }

// Replaced in one step, so a reader never meets a partly written file and a failed save keeps the old one.
std::expected<void, std::string> save_state(const AppState& state) {
    return platform::replace_file(state_file_path(), format_state(state));
}

std::expected<void, std::string> update_state(const std::function<void(AppState&)>& change) {
    const std::string path = state_file_path();
    // A lock file of its own, since launcher.json itself is replaced by every save.
    const auto lock = platform::lock_file(path + ".lock");
    if (!lock) return std::unexpected(lock.error());
    AppState state = load_from(path);
    change(state);
    return platform::replace_file(path, format_state(state));
}

std::string default_install_dir() {
    const auto local = platform::local_app_data_dir();
    if (!local) return "Varnhold";
    return platform::join_path(platform::join_path(*local, kAppIdentifier), "game");
}

std::string default_demo_install_dir() {
    const auto local = platform::local_app_data_dir();
    if (!local) return "Varnhold Demo";
    return platform::join_path(platform::join_path(*local, kAppIdentifier), "demo");
}

std::optional<std::string> find_game_exe(const std::string& folder) {
    namespace fs = std::filesystem;
    const auto as_path = [](const std::string& text) {
        return fs::path(std::u8string(text.begin(), text.end()));
    };
    std::error_code error;
    auto preferred = platform::join_path(folder, kGameExe);
    if (fs::exists(fs::status(as_path(preferred), error))) return preferred;

    fs::directory_iterator entry(as_path(folder), error);
    if (error) return std::nullopt;
    // A listing that fails part way ends the search with what was seen so far.
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        const auto name = entry_name(entry->path());
        if (name && has_exe_extension(*name)) return platform::join_path(folder, *name);
    }
    return std::nullopt;
}

std::optional<AppState> parse_state(std::string_view bytes) {
    // Other members are only checked, never built, so whatever they hold costs no memory. An array
    // is refused too: the launcher only ever writes an object.
    const auto members = json::parse_object_keeping(bytes, kFieldKeys);
    if (!members) return std::nullopt;
    AppState state;
    bool seen[std::size(kFields)] = {};
    for (const auto& [key, value] : *members) {
        for (std::size_t i = 0; i < std::size(kFields); ++i) {
            if (key != kFields[i].key) continue;
            if (seen[i]) return std::nullopt;
            seen[i] = true;
            if (const std::string* text = value.as_string()) {
                state.*kFields[i].member = *text;
            } else if (!value.is_null()) {
                return std::nullopt;
            }
            break;
        }
    }
    return state;
}

std::string format_state(const AppState& state) {
    std::string out = "{\n";
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        out += "  ";
        json::write_string(out, kFields[i].key);
        out += ": ";
        if (const auto& value = state.*kFields[i].member) {
            json::write_string(out, *value);
        } else {
            out += "null";
        }
        out += i + 1 < std::size(kFields) ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

}  // namespace vh
