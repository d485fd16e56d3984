/*
 * Reads typed values from a built-in command's args object and returns either the value or an
 * error text made by args_error, so every failure reads "invalid args `KEY` for command `CMD`:
 * DETAIL". missing and wrong_type supply the two common details.
 */
#include "shell/builtin_args.hpp"

namespace vh::shell {
namespace {

// The key and command appear twice in the final text. Example: key "event" and command "listen"
// give "invalid args `event` for command `listen`: command listen missing required key event".
std::string missing(std::string_view key, std::string_view command) {
    return args_error(key, command,
                      "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string wrong_type(std::string_view key, std::string_view command, const json::Value& found,
                     std::string_view expected) {
    return args_error(key, command,
                      "invalid type: " + json::describe_unexpected(found) + ", expected " + std::string(expected));
}

}  // namespace

std::string args_error(std::string_view key, std::string_view command, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(detail);
}


std::expected<std::string, std::string> string_arg(const json::Value& args, std::string_view key,
                                                   std::string_view command) {
    const json::Value* value = args.find(key);
    if (!value) return std::unexpected(missing(key, command));
    if (const std::string* text = value->as_string()) return *text;
    return std::unexpected(wrong_type(key, command, *value, "a string"));
}

// The first non-string item fails the whole list, and the error describes that item, not the
// array; an empty array gives an empty vector.
std::expected<std::vector<std::string>, std::string> strings_arg(const json::Value& args, std::string_view key,
                                                                 std::string_view command) {
    const json::Value* value = args.find(key);
    if (!value) return std::unexpected(missing(key, command));
    const json::Array* items = value->as_array();
    if (!items) return std::unexpected(wrong_type(key, command, *value, "a sequence"));
    std::vector<std::string> out;
    for (const json::Value& item : *items) {
        const std::string* text = item.as_string();
        if (!text) return std::unexpected(wrong_type(key, command, item, "a string"));
        out.push_back(*text);
    }
    return out;
}

// Unlike the other readers, an absent or null value is not an error here; only a present value of
// another type fails.
std::expected<bool, std::string> bool_arg(const json::Value& args, std::string_view key, std::string_view command,
                                          bool fallback) {
    const json::Value* value = args.find(key);
    if (!value || value->is_null()) return fallback;
    if (const bool* flag = value->as_bool()) return *flag;
    return std::unexpected(wrong_type(key, command, *value, "a boolean"));
}

}  // namespace vh::shell
