#pragma once
// The gate every page call passes before anything runs.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app_config.hpp"

namespace vh::shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";

struct PluginName {
    std::string_view module;
    std::string_view command;
    friend bool operator==(const PluginName&, const PluginName&) = default;
};

// "plugin:MODULE|COMMAND" with both parts non-empty and one "|"; nothing for any other name.
std::optional<PluginName> parse_plugin_name(std::string_view name);

enum class Route {
    Dispatcher,  // one of the program's own commands
    Builtin,     // a built-in command the table allows
    Refused,
};

class CommandGate {
public:
    explicit CommandGate(std::span<const Permission> table);

    // local: the calling page is of the application's own origin.
    Route route(std::string_view name, std::string_view window_label, bool local) const;

private:
    struct Entry {
        std::string window;
        bool remote;
    };
    std::unordered_multimap<std::string, Entry> entries_;
};

std::string not_allowed_text(std::string_view name);  // "Command {} not allowed by ACL"
std::string not_found_text(std::string_view name);    // "Command {} not found"

}  // namespace vh::shell
