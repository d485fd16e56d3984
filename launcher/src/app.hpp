#pragma once
// The one context through which command bodies reach the world. The window shell, the command
// runner and the tests each build one; nothing in the back end is global.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "json/json.hpp"

namespace vh {

// A command's answer: a JSON value, or the error text the page receives.
using Answer = std::expected<json::Value, std::string>;

// One call of the page, handed to dispatch_command, which takes it over.
struct CommandCall {
    std::string name;
    json::Value args;            // the page's argument object; null when the call carried none
    bool bytes_payload = false;  // the call carried raw bytes instead of JSON
    std::function<void(Answer)> respond;  // answers the page's call; called exactly once
};

// Receives the dialog's answer: a folder, or nothing when the player cancelled. A dialog that cannot
// be shown destroys the callback without calling it.
using PickFolderCallback = std::function<void(std::optional<std::string>)>;

struct App {
    std::string api_base;   // the web service, e.g. "https://api.varnhold.ua" (no trailing "/")
    http::Settings http;
    // Starts a task on the multi-threaded task run-time; never runs it on the caller's thread.
    std::function<void(std::function<void()>)> spawn_task;
    // Delivers an event to every listener; the payload is compact JSON.
    std::function<std::expected<void, std::string>(std::string_view name, const json::Value& payload)> emit;
    // Shows the system's folder dialog without blocking the caller.
    std::function<void(PickFolderCallback)> pick_folder;
};

}  // namespace vh
