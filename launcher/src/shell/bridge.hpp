#pragma once
// What both window shells do alike with a page call: read its message, answer it exactly once, pass
// it through the permission gate and route it to the program's dispatcher or to a built-in module.
// The modules that need the toolkit (window, web view, dialog) are the shell's own, behind ShellGlue.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "app_config.hpp"
#include "shell/events.hpp"
#include "shell/permissions.hpp"
#include "shell/shell_glue.hpp"

namespace vh::shell {

// Receives every call of one of the program's own commands; false when the name is not one of them.
using CommandHandler = std::function<bool(CommandCall)>;

// The shell's own version, answered by the app module's version query of the shell.
inline constexpr std::string_view kShellVersion = "0.1.0";

// The script that settles call `id` of the document named by `token`; it settles nothing in any other.
std::string resolve_script(std::string_view token, std::uint64_t id, const Answer& answer);
// The script that hands one emission of `event` to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

// Answers one page call exactly once, from whichever thread finishes it. A call dropped without an
// answer (a dialog that went away, a task that was destroyed) is answered with an error on the way.
class Responder {
public:
    // send hands a script to the page the call came from; it may be called on any thread.
    Responder(std::string token, std::uint64_t id, std::function<void(std::string)> send)
        : token_(std::move(token)), id_(id), send_(std::move(send)) {}
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Only the first answer reaches the page.
    void answer(Answer result);

private:
    std::string token_;
    std::uint64_t id_;
    std::function<void(std::string)> send_;
    std::atomic<bool> answered_{false};
};

// One page call as the bridge script sends it: "TOKEN:ID:" followed by {"cmd": NAME, "args": VALUE}.
struct PageCall {
    std::string cmd;
    json::Value args;  // null when the call carried none
};
struct PageMessage {
    // The calling document's own token: letters and digits, at most kMaxTokenSize.
    std::string token;
    std::uint64_t id = 0;
    // The error text the call is answered with when its JSON cannot be read.
    std::expected<PageCall, std::string> call;
};
inline constexpr std::size_t kMaxTokenSize = 64;
// Nothing when not even the token and the id can be read: then there is no call to answer.
std::optional<PageMessage> parse_message(std::string_view text);

// An answer for a built-in command this shell does not offer.
Answer unavailable(std::string_view what);

// Lives on the main thread: every message of the page is handed to it there.
class Bridge {
public:
    // deliver hands one event emission to the page (see event_script).
    Bridge(const AppContext& context, ShellGlue& glue, EventBus::Deliver deliver);

    void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

    // One message of the page. local: the sender is a page of our own origin. send: hands a script
    // back to that page, from any thread.
    void on_message(std::string_view text, bool local, std::function<void(std::string)> send);

    // Emissions of the program, on the main thread; kept per event until the page listens.
    void emit(const std::string& event, std::string payload_json) { bus_.emit(event, std::move(payload_json)); }
    // A new document replaced the page: its listeners went with it.
    void page_replaced() { bus_.reset(); }
    // A new document is on its way: emissions are kept for it. Released: the page stayed after all.
    void hold_events() { bus_.hold(); }
    void release_events() { bus_.release(); }

private:
    void builtin(const PluginName& name, const json::Value& args, const std::shared_ptr<Responder>& responder);
    Answer event_command(std::string_view command, const json::Value& args);
    Answer app_command(std::string_view command) const;

    const AppContext& context_;
    ShellGlue& glue_;
    CommandGate gate_;
    EventBus bus_;
    CommandHandler handler_;
};

}  // namespace vh::shell
