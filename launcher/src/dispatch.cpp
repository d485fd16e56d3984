/*
 * Routes one page call by name. The quick local commands in run_sync answer at once on the calling
 * thread; the nine commands of kAsyncCommands, which wait on the network or a dialog, are moved
 * into a task through app.spawn_task and answer from there; any other name returns false and
 * leaves the call unanswered. Argument problems come back to the page as argument_error text
 * rather than as a refusal.
 */
#include <array>
#include <string_view>

#include "commands.hpp"
#include "backend.hpp"

namespace vh {
namespace {

// For key "url", command "open_url" and detail D this gives "invalid args `url` for command
// `open_url`: D".
std::string argument_error(std::string_view key, std::string_view command, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(detail);
}

// Takes one string argument by key, or the argument_error text the page receives.
std::expected<std::string, std::string> take_arg(const CommandCall& call, std::string_view key) {
    const std::string name = call.name;
    // A bytes payload has no keys, so every string argument of such a call fails here, before any
    // lookup.
    if (call.bytes_payload) {
        return std::unexpected(argument_error(
            key, name, "command " + name + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload"));
    }
    const json::Value* value = call.args.find(key);
    if (!value) {
        return std::unexpected(
            argument_error(key, name, "command " + name + " missing required key " + std::string(key)));
    }
    // Only a JSON string is accepted; a number, bool, null or object is refused, with
    // json::describe_unexpected naming what came instead.
    if (const std::string* text = value->as_string()) return *text;
    return std::unexpected(
        argument_error(key, name, "invalid type: " + json::describe_unexpected(*value) + ", expected a string"));
}

// Turns a command that answers nothing into the page's JSON null on success.
Answer done(const std::expected<void, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return json::Value{};
}

using Download = Answer (*)(const App&, const std::string&, const std::string&, const std::string&);

Answer run_download(const App& app, const CommandCall& call, Download body) {
    std::array<std::string, 3> args;
    constexpr std::array<std::string_view, 3> keys{"url", "sha256", "version"};
    // Keys are read in the order url, sha256, version; the first missing or ill-typed one becomes
    // the answer, and the download body is never called.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto arg = take_arg(call, keys[i]);
        if (!arg) return std::unexpected(arg.error());
        args[i] = std::move(*arg);
    }
    return body(app, args[0], args[1], args[2]);
}

using AsyncBody = Answer (*)(const App&, const CommandCall&);

struct AsyncCommand {
    std::string_view name;
    AsyncBody body;
};

// Each captureless lambda converts to an AsyncBody pointer, which keeps the table constexpr; the
// count of 9 must match the entries.
constexpr std::array<AsyncCommand, 9> kAsyncCommands{{
    {"pick_install_dir", [](const App& app, const CommandCall&) { return pick_install_dir(app); }},
    {"get_feed", [](const App& app, const CommandCall&) { return get_feed(app); }},
    {"get_announce", [](const App& app, const CommandCall&) { return get_announce(app); }},
    {"get_social", [](const App& app, const CommandCall&) { return get_social(app); }},
    {"heartbeat", [](const App& app, const CommandCall&) { return heartbeat(app); }},
    {"check_update", [](const App& app, const CommandCall&) { return check_update(app); }},
    {"check_demo", [](const App& app, const CommandCall&) { return check_demo(app); }},
    {"download_update",
     [](const App& app, const CommandCall& call) { return run_download(app, call, &download_update); }},
    {"download_demo",
     [](const App& app, const CommandCall& call) { return run_download(app, call, &download_demo); }},
}};

// The quick local commands answer on the calling thread; nothing here may wait on the network.
std::optional<Answer> run_sync(const CommandCall& call) {
    const std::string_view name = call.name;
    if (name == "get_state") return get_state();
    if (name == "launch_game") return done(launch_game());
    if (name == "launch_demo") return done(launch_demo());
    if (name == "open_install_dir") return done(open_install_dir());
    if (name == "open_demo_install_dir") return done(open_demo_install_dir());
    if (name == "open_url") {
        auto url = take_arg(call, "url");
        if (!url) return std::unexpected(url.error());
        return done(open_url(*url));
    }
    return std::nullopt;
}

}  // namespace

bool dispatch_command(App& app, CommandCall call) {
    // run_sync returns nullopt for any name it does not own, so the async table is searched only
    // then.
    if (auto answer = run_sync(call)) {
        call.respond(std::move(*answer));
        return true;
    }
    for (const auto& command : kAsyncCommands) {
        if (command.name != call.name) continue;
        // app is captured by reference, so it must outlive every task started here; the call is
        // moved in, and its respond runs on the task's thread.
        app.spawn_task([&app, body = command.body, call = std::move(call)] { call.respond(body(app, call)); });
        return true;
    }
    return false;
}

}  // namespace vh
