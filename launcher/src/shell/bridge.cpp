/*
 * Turns a page's raw message into a call, passes it through the permission gate and routes it to
 * the program's command handler or to a built-in module, and builds the scripts that carry answers
 * and events back. Every answer goes through a Responder shared by whatever finishes the call, so
 * each message whose token and id could be read gets exactly one resolve. Event listen, unlisten
 * and emit calls feed the EventBus, which hands emissions to the page through the deliver function
 * given at construction.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "shell/builtin_args.hpp"
#include "shell/builtin_path.hpp"
#include "shell/builtin_window.hpp"

namespace vh::shell {

// Example: token "ab12", id 7 and an answer holding 5 give
// window.__VARNHOLD_IPC__&&window.__VARNHOLD_IPC__.resolve("ab12",7,true,5); an error puts false
// and the error text in the last two slots, which the page script turns into a reject.
std::string resolve_script(std::string_view token, std::uint64_t id, const Answer& answer) {
    std::string script = "window.__VARNHOLD_IPC__&&window.__VARNHOLD_IPC__.resolve(";
    json::write_string(script, token);
    script += ',';
    script += std::to_string(id);
    if (answer) {
        script += ",true,";
        json::write_to(script, *answer);
    } else {
        script += ",false,";
        json::write_string(script, answer.error());
    }
    script += ')';
    return script;
}

// payload_json is spliced in unchanged as script text, so it must already be JSON; the shown
// callers pass json::write output.
std::string event_script(std::string_view event, std::string_view payload_json) {
    std::string script = "window.__VARNHOLD_IPC__&&window.__VARNHOLD_IPC__.event(";
    json::write_string(script, event);
    script += ',';
    script += payload_json;
    script += ')';
    return script;
}

// A Responder that is destroyed unanswered, such as when the last copy held by a dropped handler
// lambda or dialog callback goes away, still settles the page's promise with an error.
Responder::~Responder() {
    if (!answered_.load()) answer(std::unexpected(std::string("the call ended without an answer")));
}

void Responder::answer(Answer result) {
    // exchange tests and sets the flag in one atomic step, so two threads answering at once send
    // only one script.
    if (answered_.exchange(true)) return;
    send_(resolve_script(token_, id_, result));
}

// Example: "k9:12:{\"cmd\":\"x\"}" gives token "k9", id 12, cmd "x" and null args. A bad token or
// id gives nothing; once both are read, unreadable JSON still gives a message whose call holds an
// error, so the page gets a reject.
std::optional<PageMessage> parse_message(std::string_view text) {
    const std::size_t token_end = text.find(':');
    if (token_end == std::string_view::npos || token_end == 0 || token_end > kMaxTokenSize) return std::nullopt;
    const std::string_view token = text.substr(0, token_end);
    const bool plain = std::ranges::all_of(token, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (!plain) return std::nullopt;
    text.remove_prefix(token_end + 1);

    const std::size_t colon = text.find(':');
    // Refuses an empty id and leading zeros such as "007", while a lone "0" passes; from_chars
    // then refuses signs and values beyond 64 bits, and the end check refuses trailing non-digits.
    if (colon == std::string_view::npos || colon == 0 || (text[0] == '0' && colon > 1)) return std::nullopt;
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + colon, id);
    if (ec != std::errc() || end != text.data() + colon) return std::nullopt;

    // The placeholder error is replaced on every path below.
    PageMessage message{std::string(token), id, std::unexpected(std::string())};
    auto body = json::parse(text.substr(colon + 1));
    if (!body || !body->is_object()) {
        message.call = std::unexpected(std::string("invalid call: its message is not JSON this shell can read"));
        return message;
    }
    const json::Value* cmd = body->find("cmd");
    if (!cmd || !cmd->as_string()) {
        message.call = std::unexpected(std::string("invalid call: the message names no command"));
        return message;
    }
    const json::Value* args = body->find("args");
    message.call = PageCall{*cmd->as_string(), args ? *args : json::Value()};
    return message;
}

Answer unavailable(std::string_view what) {
    return std::unexpected(std::string(what) + " is not available in this shell");
}

Bridge::Bridge(const AppContext& context, ShellGlue& glue, EventBus::Deliver deliver)
    : context_(context), glue_(glue), gate_(context.permissions), bus_(std::move(deliver)) {}

void Bridge::on_message(std::string_view text, bool local, std::function<void(std::string)> send) {
    auto message = parse_message(text);
    if (!message) return;  // nothing to answer to
    auto responder = std::make_shared<Responder>(std::move(message->token), message->id, std::move(send));
    // A call whose JSON could not be read is answered with the text parse_message stored.
    if (!message->call) return responder->answer(std::unexpected(message->call.error()));

    PageCall& call = *message->call;
    switch (gate_.route(call.cmd, context_.window.label, local)) {
    case Route::Refused:
        return responder->answer(std::unexpected(not_allowed_text(call.cmd)));
    case Route::Builtin:
        return builtin(*parse_plugin_name(call.cmd), call.args, responder);
    case Route::Dispatcher: {
        CommandCall command;
        command.name = call.cmd;
        command.args = std::move(call.args);
        // The lambda keeps the Responder alive, so the handler may answer later from any thread;
        // if it drops the lambda unanswered, the destructor sends an error.
        command.respond = [responder](Answer answer) { responder->answer(std::move(answer)); };
        // No handler set, or a handler returning false, means the command is not one of the
        // program's, and the page gets a not-found error.
        if (!handler_ || !handler_(std::move(command))) responder->answer(std::unexpected(not_found_text(call.cmd)));
        return;
    }
    }
}

void Bridge::builtin(const PluginName& name, const json::Value& args, const std::shared_ptr<Responder>& responder) {
    const std::string_view module = name.module;
    if (module == "window") return responder->answer(window_command(glue_, context_.window, name.command, args));
    if (module == "event") return responder->answer(event_command(name.command, args));
    if (module == "app") return responder->answer(app_command(name.command));
    if (module == "webview") return responder->answer(webview_command(glue_, context_.window, name.command));
    if (module == "path") return responder->answer(path_command(name.command, args, context_.identity.identifier));
    // dialog is the only module handed the Responder itself, so its answer can arrive later when
    // the dialog closes; every other module answers before builtin returns.
    if (module == "dialog") {
        return dialog_command(glue_, context_.identity.product_name, name.command, args, responder);
    }
    // resources calls are answered with null.
    if (module == "resources") return responder->answer(json::Value());
    responder->answer(unavailable(module));
}

// listen and unlisten answer with the listener id, read from "handler" and "eventId" as the page
// script sends them; emit and emit_to hand the payload, null when absent, to the bus and answer
// null.
Answer Bridge::event_command(std::string_view command, const json::Value& args) {
    auto event = string_arg(args, "event", command);
    if (!event) return std::unexpected(event.error());
    if (!valid_event_name(*event)) return std::unexpected("invalid event name " + *event);
    if (command == "listen" || command == "unlisten") {
        const std::string_view key = command == "listen" ? "handler" : "eventId";
        const json::Value* id = args.find(key);
        if (!id || !id->as_uint()) {
            return std::unexpected(args_error(key, command, "the listener id must be a whole number"));
        }
        if (command == "listen") bus_.listen(*event, *id->as_uint());
        else bus_.unlisten(*event, *id->as_uint());
        return json::Value(*id->as_uint());
    }
    const json::Value* payload = args.find("payload");
    if (command == "emit_to") {
        // Only one window exists; an emission aimed at any other target reaches nobody.
        const json::Value* target = args.find("target");
        // The target may be an object carrying a label or the label itself. Example: with window
        // label "main", {"label":"main"} or a null target emits, while "other" answers null
        // without emitting.
        const json::Value* label = target && target->is_object() ? target->find("label") : target;
        if (label && !label->is_null() && !(label->as_string() && *label->as_string() == context_.window.label)) {
            return json::Value();
        }
    }
    bus_.emit(*event, json::write(payload ? *payload : json::Value()));
    return json::Value();
}

// Answers identity queries from the context; the listener registration commands are accepted
// without effect, and any other name is unavailable.
Answer Bridge::app_command(std::string_view command) const {
    const Identity& id = context_.identity;
    if (command == "name") return json::Value(id.product_name);
    if (command == "version") return json::Value(id.version);
    if (command == "identifier") return json::Value(id.identifier);
    if (command == "shell_version") return json::Value(kShellVersion);
    if (command == "bundle_type") return json::Value();  // not run from an installer's package
    if (command == "supports_multiple_windows") return json::Value(false);
    if (command == "register_listener" || command == "remove_listener") return json::Value();
    return unavailable(command);
}

}  // namespace vh::shell
