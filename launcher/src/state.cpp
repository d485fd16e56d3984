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
constexpr std::string_view kInstallLockName = "varnhold_install.lock";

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

// The folder of launcher.json, created where missing (a failure shows up when a file in it is opened).
std::expected<std::string, std::string> state_folder() {
    std::string folder;
    if (const auto roaming = platform::roaming_app_data_dir()) {
        folder = platform::join_path(*roaming, kAppIdentifier);
        (void)platform::create_dirs(folder);  // a failure shows up when the file itself is opened
    } else {
        // The temporary folder may be shared with other users: only a place of the user's own will do.
        auto own = own_temp_dir();
        if (!own) return std::unexpected(own.error());
        folder = std::move(*own);
    }
    return folder;
}

}  // namespace

std::expected<std::string, std::string> state_file_path() {
    auto folder = state_folder();
    if (!folder) return folder;
    return platform::join_path(*folder, kStateFileName);
}

std::expected<std::string, std::string> install_lock_path() {
    auto folder = state_folder();
    if (!folder) return folder;
    return platform::join_path(*folder, kInstallLockName);
}

std::expected<std::string, std::string> own_temp_dir() { return platform::private_temp_dir(kAppIdentifier); }

AppState load_state() {
    const auto path = state_file_path();
    return path ? load_from(*path) : AppState{};
}

// Replaced in one step, so a reader never meets a partly written file and a failed save keeps the old one.
std::expected<void, std::string> save_state(const AppState& state) {
    const auto path = state_file_path();
    if (!path) return std::unexpected(path.error());
    return platform::replace_file(*path, format_state(state));
}

std::expected<void, std::string> update_state(const std::function<void(AppState&)>& change) {
    const auto path = state_file_path();
    if (!path) return std::unexpected(path.error());
    // A lock file of its own, since launcher.json itself is replaced by every save.
    const auto lock = platform::lock_file(*path + ".lock");
    if (!lock) return std::unexpected(lock.error());
    AppState state = load_from(*path);
    change(state);
    return platform::replace_file(*path, format_state(state));
}

std::string default_install_dir() {
    const auto local = platform::local_app_data_dir();
    if (!local) return "Varnhold";
    return folder_text(platform::join_path(platform::join_path(*local, kAppIdentifier), "game"));
}

std::string default_demo_install_dir() {
    const auto local = platform::local_app_data_dir();
    if (!local) return "Varnhold Demo";
    return folder_text(platform::join_path(platform::join_path(*local, kAppIdentifier), "demo"));
}

std::string folder_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                                 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = len != 0 && i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            ok = (cc & 0xC0) == 0x80;
            if (ok && k == 1) {
                if (c == 0xE0) ok = cc >= 0xA0;
                else if (c == 0xED) ok = cc < 0xA0;  // UTF-16 surrogates
                else if (c == 0xF0) ok = cc >= 0x90;
                else if (c == 0xF4) ok = cc < 0x90;
            }
        }
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

std::optional<std::string> find_game_exe(const std::string& folder) {
    namespace fs = std::filesystem;
    const auto as_path = [](const std::string& text) {
        return fs::path(std::u8string(text.begin(), text.end()));
    };
    // No folder's name holds a NUL; the system would cut the text there and look somewhere else.
    if (folder.find('\0') != std::string::npos) return std::nullopt;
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
