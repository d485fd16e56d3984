/*
 * Parses plugin command names and decides, per call, whether it goes to the program's own
 * dispatcher, to a built-in module, or nowhere. The permission table is copied into a multimap
 * keyed by full command name, so one command may be allowed in several windows.
 */
#include "shell/permissions.hpp"

namespace vh::shell {

std::optional<PluginName> parse_plugin_name(std::string_view name) {
    if (!name.starts_with(kPluginPrefix)) return std::nullopt;
    name.remove_prefix(kPluginPrefix.size());
    const std::size_t bar = name.find('|');
    // Refuses "plugin:|x", "plugin:x|" and "plugin:x"; "plugin:a|b|c" is refused by the next
    // check.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
    if (name.find('|', bar + 1) != std::string_view::npos) return std::nullopt;
    return PluginName{name.substr(0, bar), name.substr(bar + 1)};
}

CommandGate::CommandGate(std::span<const Permission> table) {
    for (const Permission& permission : table) {
        entries_.emplace(std::string(permission.command), Entry{std::string(permission.window), permission.remote});
    }
}

Route CommandGate::route(std::string_view name, std::string_view window_label, bool local) const {
    // Non-plugin names never reach the table; a page of another origin is refused them outright.
    if (!name.starts_with(kPluginPrefix)) return local ? Route::Dispatcher : Route::Refused;
    const auto [first, last] = entries_.equal_range(std::string(name));
    for (auto it = first; it != last; ++it) {
        // Needs an entry for this exact window; a caller of another origin also needs that entry
        // marked remote.
        if (it->second.window == window_label && (local || it->second.remote)) return Route::Builtin;
    }
    return Route::Refused;
}

std::string not_allowed_text(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace vh::shell
