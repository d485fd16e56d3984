#pragma once
// The window and web view modules: the command names and answer shapes, over the shell's toolkit.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "app_config.hpp"
#include "shell/shell_glue.hpp"

namespace vh::shell {

Answer window_command(ShellGlue& glue, const WindowConfig& config, std::string_view command, const json::Value& args);
Answer webview_command(ShellGlue& glue, const WindowConfig& config, std::string_view command);
// The dialog module: message, open and save; a message without a title is titled with the product name.
void dialog_command(ShellGlue& glue, std::string_view product_name, std::string_view command, const json::Value& args,
                    std::shared_ptr<Responder> responder);
// What a file dialog answers for the paths chosen: all of them for `multiple`, else the first or null.
json::Value file_dialog_answer(std::vector<std::string> paths, bool multiple);

}  // namespace vh::shell
