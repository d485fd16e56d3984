#pragma once
// Reading the arguments of a built-in command, with the same error texts as the launcher's own.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace vh::shell {

std::string args_error(std::string_view key, std::string_view command, std::string_view detail);

std::expected<std::string, std::string> string_arg(const json::Value& args, std::string_view key,
                                                   std::string_view command);
std::expected<std::vector<std::string>, std::string> strings_arg(const json::Value& args, std::string_view key,
                                                                 std::string_view command);
// An absent or null value gives the fallback.
std::expected<bool, std::string> bool_arg(const json::Value& args, std::string_view key, std::string_view command,
                                          bool fallback);

}  // namespace vh::shell
