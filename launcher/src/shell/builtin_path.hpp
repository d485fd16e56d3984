#pragma once
// The path module: string work on file paths, and the folders the page may ask for by name.

#include <string_view>

#include "app.hpp"

namespace vh::shell {

// One path command ("basename", "join", "resolve_directory", ...) with its argument object.
Answer path_command(std::string_view command, const json::Value& args, std::string_view identifier);

}  // namespace vh::shell
