/*
 * Answers the page's path module with lexical work on std::filesystem paths and the platform's
 * folder lookups. join and resolve combine a list of parts, resolve_directory maps a fixed set of
 * folder names to base folders, with the program's identifier appended for the app_ names, and the
 * remaining commands take one path and return a part of it or a fact about it. Every failure is
 * answered with an error text.
 */
#include "shell/builtin_path.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/platform.hpp"
#include "shell/builtin_args.hpp"

namespace vh::shell {
namespace {

namespace fs = std::filesystem;

// Lexically normal, without a trailing separator (except for the root itself).
std::string normal(const fs::path& path) {
    // Example: "a/./b/../c/" normalises to "a/c/" and loses its trailing slash to give "a/c"; "/"
    // stays the root because the loop stops at one character, and an empty path gives ".".
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text.empty() ? "." : text;
}

// Trailing separators are dropped before a path is inspected, so "dir/" has file name "dir" rather
// than an empty one, while "/" stays as it is.
std::string trimmed(std::string text) {
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
}

std::optional<std::string> home_dir() {
    const char* home = std::getenv("HOME");
    // An unset or relative HOME counts as not found, so "home" never resolves to a relative
    // folder.
    if (!home || home[0] != '/') return std::nullopt;
    return std::string(home);
}

std::optional<std::string> known_folder(std::string_view name, std::string_view identifier) {
    // Appends the identifier to the platform's base folder, so the app_ names point at the
    // program's own folder inside the shared one.
    const auto under_app = [&](std::optional<std::string> base) -> std::optional<std::string> {
        if (!base) return std::nullopt;
        return platform::join_path(*base, identifier);
    };
    if (name == "home") return home_dir();
    if (name == "temp") return platform::temp_dir();
    if (name == "config" || name == "data") return platform::roaming_app_data_dir();
    if (name == "local_data") return platform::local_app_data_dir();
    if (name == "app_config" || name == "app_data") return under_app(platform::roaming_app_data_dir());
    if (name == "app_local_data") return under_app(platform::local_app_data_dir());
    return std::nullopt;
}

// Checked before known_folder, so an unknown name and a known folder that cannot be located give
// different errors.
bool is_known_name(std::string_view name) {
    for (std::string_view known :
         {"home", "temp", "config", "data", "local_data", "app_config", "app_data", "app_local_data"}) {
        if (name == known) return true;
    }
    return false;
}

}  // namespace

Answer path_command(std::string_view command, const json::Value& args, std::string_view identifier) {
    if (command == "join" || command == "resolve") {
        auto parts = strings_arg(args, "paths", command);
        if (!parts) return std::unexpected(parts.error());
        fs::path joined;
        // resolve starts from the working folder, and operator/= lets an absolute part replace
        // everything before it. Example: ["a","/b","c"] gives "/b/c".
        if (command == "resolve") {
            std::error_code ec;
            joined = fs::current_path(ec);
            if (ec) return std::unexpected(platform::os_error_text(ec.value()));
        }
        for (const std::string& part : *parts) joined /= part;
        // join of no parts answers "."; resolve of no parts answers the working folder itself.
        return json::Value(command == "join" && parts->empty() ? std::string(".") : normal(joined));
    }
    if (command == "resolve_directory") {
        auto directory = string_arg(args, "directory", command);
        if (!directory) return std::unexpected(directory.error());
        if (!is_known_name(*directory)) return std::unexpected("unknown directory " + *directory);
        std::optional<std::string> base = known_folder(*directory, identifier);
        if (!base) return std::unexpected("the " + *directory + " folder cannot be found");
        const json::Value* sub = args.find("path");
        // Without a sub path the base folder is returned as the platform gave it, without
        // normalising.
        if (!sub || sub->is_null()) return json::Value(*base);
        auto text = string_arg(args, "path", command);
        if (!text) return std::unexpected(text.error());
        return json::Value(normal(fs::path(*base) / *text));
    }

    auto path = string_arg(args, "path", command);
    if (!path) return std::unexpected(path.error());
    const fs::path p(trimmed(*path));
    if (command == "is_absolute") return json::Value(p.is_absolute());
    if (command == "normalize") return json::Value(path->empty() ? std::string(".") : normal(p));
    // Example: "a/b/" is trimmed to "a/b" and gives "a", "file" gives ".", and "/" has no relative
    // part and fails.
    if (command == "dirname") {
        if (!p.has_relative_path()) return std::unexpected("path " + *path + " has no parent folder");
        return json::Value(p.has_parent_path() ? p.parent_path().string() : std::string("."));
    }
    if (command == "extname") {
        const std::string extension = p.filename().extension().string();
        // Example: "archive.tar.gz" gives "gz"; a name ending in "." yields just "." and fails, as
        // does a name with no extension.
        if (extension.size() < 2) return std::unexpected("path " + *path + " has no extension");
        return json::Value(extension.substr(1));
    }
    if (command == "basename") {
        std::string name = p.has_relative_path() ? p.filename().string() : std::string();
        if (name.empty()) return std::unexpected("path " + *path + " has no file name");
        const json::Value* ext = args.find("ext");
        // ext is removed only when the name is longer than it. Example: "x.txt" with ".txt" gives
        // "x", while "x.txt" with "x.txt" keeps the whole name.
        if (ext && ext->as_string() && name.size() > ext->as_string()->size() && name.ends_with(*ext->as_string())) {
            name.resize(name.size() - ext->as_string()->size());
        }
        return json::Value(name);
    }
    return std::unexpected("path " + std::string(command) + " is not available in this shell");
}

}  // namespace vh::shell
