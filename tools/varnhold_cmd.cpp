// varnhold-cmd: runs the launcher's real dispatcher and command bodies without a window.
//
//   varnhold-cmd --api-base URL [--ca-file FILE] [--pick-folder PATH | --pick-cancel]
//
// Standard input: one JSON object a line, {"id": ANY, "cmd": "name", "args": VALUE}.
// Standard output: {"id": ID, "ok": VALUE} or {"id": ID, "err": "text"} for each call and
// {"event": NAME, "payload": VALUE} for each event, one compact line each, flushed at once.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "json/json.hpp"
#include "tasks.hpp"

namespace {

// Command-line settings; pick chooses how the folder dialog behaves: Drop never calls back, Folder
// hands back pick_folder, and Cancel hands back nothing.
struct Options {
    std::string api_base;
    std::string ca_file;
    enum class Pick { Drop, Folder, Cancel } pick = Pick::Drop;
    std::string pick_folder;
};

// Prints the reason and the usage line to standard error, then returns exit status 2 for main to
// return.
int usage(const char* why) {
    std::fprintf(stderr,
                 "varnhold-cmd: %s\nusage: varnhold-cmd --api-base URL [--ca-file FILE] "
                 "[--pick-folder PATH | --pick-cancel]\n",
                 why);
    return 2;
}

// A flag that takes a value matches only when another argument follows it, so a trailing flag with
// no value falls through to rejection; a repeated --api-base keeps the last value, and --api-base
// is required.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    bool have_base = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--api-base" && has_value) {
            options.api_base = argv[++i];
            have_base = true;
        } else if (arg == "--ca-file" && has_value) {
            options.ca_file = argv[++i];
        } else if (arg == "--pick-folder" && has_value && options.pick == Options::Pick::Drop) {
            options.pick = Options::Pick::Folder;
            options.pick_folder = argv[++i];
        } else if (arg == "--pick-cancel" && options.pick == Options::Pick::Drop) {
            options.pick = Options::Pick::Cancel;
        } else {
            return std::nullopt;
        }
    }
    if (!have_base) return std::nullopt;
    return options;
}

// Writes whole lines from any thread; events and answers can come from pool tasks at the same
// time, so the mutex keeps each line intact.
class Output {
public:
    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        // Flushing after each line lets a process reading the pipe act on every answer or event at
        // once.
        std::fflush(stdout);
    }

    // Builds the reply by hand so the id is echoed exactly as the caller sent it, followed by
    // either the value under ok or the error text under err.
    void answer(const vh::json::Value& id, const vh::Answer& answer) {
        std::string text = "{\"id\":";
        vh::json::write_to(text, id);
        if (answer) {
            text += ",\"ok\":";
            vh::json::write_to(text, *answer);
        } else {
            text += ",\"err\":";
            vh::json::write_string(text, answer.error());
        }
        text += '}';
        line(text);
    }

private:
    std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) return usage("bad arguments");

    Output out;
    vh::TaskPool pool;
    vh::App app;
    app.api_base = options->api_base;
    app.http.ca_file = options->ca_file;
    // Commands run their work on the pool rather than on this reading loop, so later input lines
    // are read while earlier calls are still pending.
    app.spawn_task = [&pool](std::function<void()> task) { pool.spawn(std::move(task)); };
    app.emit = [&out](std::string_view name, const vh::json::Value& payload) -> std::expected<void, std::string> {
        std::string text = "{\"event\":";
        vh::json::write_string(text, name);
        text += ",\"payload\":";
        vh::json::write_to(text, payload);
        text += '}';
        out.line(text);
        return {};
    };
    app.pick_folder = [&options](vh::PickFolderCallback callback) {
        switch (options->pick) {
            case Options::Pick::Folder: callback(options->pick_folder); break;
            case Options::Pick::Cancel: callback(std::nullopt); break;
            case Options::Pick::Drop: break;  // like a dialog that never got onto the screen
        }
    };

    std::string input;
    while (std::getline(std::cin, input)) {
        // Lines holding only spaces, tabs or carriage returns get no reply.
        if (input.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto request = vh::json::parse(input);
        const vh::json::Value* cmd = request ? request->find("cmd") : nullptr;
        if (!cmd || !cmd->is_string()) {
            // An unreadable line still gets an error answer, carrying its id when the object has
            // one.
            out.answer(request && request->find("id") ? *request->find("id") : vh::json::Value{},
                       std::unexpected(std::string("bad request line: expected {\"id\":…,\"cmd\":\"name\",\"args\":{…}}")));
            continue;
        }
        vh::json::Value id = request->find("id") ? *request->find("id") : vh::json::Value{};
        vh::CommandCall call;
        call.name = *cmd->as_string();
        if (const vh::json::Value* args = request->find("args")) call.args = *args;
        // The id is copied into the callback because the answer may arrive from a task after this
        // loop has moved on to later lines.
        call.respond = [&out, id](vh::Answer answer) { out.answer(id, answer); };
        if (!vh::dispatch_command(app, call)) {
            out.answer(id, std::unexpected("Command " + call.name + " not found"));
        }
    }
    // Waits for pending tasks so their answers and events are written while out, app and pool
    // still exist.
    pool.wait_idle();
    return 0;
}
