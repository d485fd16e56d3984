#pragma once
// The window and web view modules: the command names and answer shapes, over the shell's toolkit.

#include <string_view>

#include "app.hpp"
#include "app_config.hpp"
#include "shell/shell_glue.hpp"

namespace vh::shell {

Answer window_command(ShellGlue& glue, const WindowConfig& config, std::string_view command, const json::Value& args);
Answer webview_command(ShellGlue& glue, const WindowConfig& config, std::string_view command);

}  // namespace vh::shell
