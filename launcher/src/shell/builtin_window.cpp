/*
 * Turns the page's window, web view and dialog commands into calls on the toolkit's ShellGlue and
 * shapes what comes back as JSON. window_command and webview_command answer at once, matching the
 * command name in turn and ending at unavailable for any name they do not know. dialog_command
 * answers later: it reads the page's arguments into a MessageDialog or FileDialog and hands the
 * responder to the glue, which answers when the dialog closes, file dialogs through
 * file_dialog_answer. Sizes, positions and monitors share the helpers below, so every command
 * reports them in one shape.
 */
#include "shell/builtin_window.hpp"

#include <cstdint>
#include <variant>

#include "shell/bridge.hpp"
#include "shell/builtin_args.hpp"

namespace vh::shell {
namespace {

// Widened to 64-bit integers for the JSON value; a Size of 800 by 600 becomes {"width": 800,
// "height": 600}.
json::Value size_value(Size size) {
    return json::Object{{"width", json::Value(static_cast<std::int64_t>(size.width))},
                        {"height", json::Value(static_cast<std::int64_t>(size.height))}};
}

json::Value position_value(Point point) {
    return json::Object{{"x", json::Value(static_cast<std::int64_t>(point.x))},
                        {"y", json::Value(static_cast<std::int64_t>(point.y))}};
}

// No monitor answers JSON null, and a monitor without a name keeps the "name" key with a null
// value.
json::Value monitor_value(const std::optional<Monitor>& monitor) {
    if (!monitor) return nullptr;
    return json::Object{{"name", monitor->name ? json::Value(*monitor->name) : json::Value()},
                        {"position", position_value(monitor->position)},
                        {"scaleFactor", json::Value(monitor->scale)},
                        {"size", size_value(monitor->size)}};
}

std::optional<int> coordinate(const json::Value* v) {
    if (!v) return std::nullopt;
    if (const auto* u = std::get_if<std::uint64_t>(&v->data)) return static_cast<int>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&v->data)) return static_cast<int>(*i);
    if (const auto* d = std::get_if<double>(&v->data)) return static_cast<int>(*d);
    return std::nullopt;
}

}  // namespace

Answer window_command(ShellGlue& glue, const WindowConfig& config, std::string_view command, const json::Value& args) {
    const auto flag = [](bool b) -> Answer { return json::Value(b); };
    if (command == "minimize") {
        glue.minimize();
        return json::Value();
    }
    if (command == "close") {
        glue.close();
        return json::Value();
    }
    if (command == "start_dragging") return glue.start_dragging();
    if (command == "internal_toggle_maximize") {
        // A fixed-size window stays as it is.
        if (config.resizable && config.maximizable) glue.toggle_maximize();
        return json::Value();
    }
    if (command == "inner_size") return size_value(glue.inner_size());
    if (command == "outer_size") return size_value(glue.outer_size());
    if (command == "inner_position") return position_value(glue.inner_position());
    if (command == "outer_position") return position_value(glue.outer_position());
    if (command == "scale_factor") return json::Value(glue.scale_factor());
    if (command == "title") return json::Value(glue.title());
    // One flags() read serves every is_ query; an is_ name matched by none of them falls through
    // to the checks below and ends at unavailable.
    if (command.starts_with("is_")) {
        const WindowFlags f = glue.flags();
        if (command == "is_fullscreen") return flag(f.fullscreen);
        if (command == "is_minimized") return flag(f.minimized);
        if (command == "is_maximized") return flag(f.maximized);
        if (command == "is_focused") return flag(f.focused);
        if (command == "is_decorated") return flag(f.decorated);
        if (command == "is_resizable") return flag(f.resizable);
        // Read from the configuration, by the same test internal_toggle_maximize uses, not from
        // the toolkit's flags.
        if (command == "is_maximizable") return flag(config.resizable && config.maximizable);
        // Answered true without asking the toolkit.
        if (command == "is_minimizable" || command == "is_closable") return flag(true);
        if (command == "is_visible") return flag(f.visible);
        if (command == "is_enabled") return flag(f.enabled);
        if (command == "is_always_on_top") return flag(f.always_on_top);
    }
    // The list holds only this window's label.
    if (command == "get_all_windows") return json::Array{json::Value(config.label)};
    if (command == "theme") return json::Value(glue.dark_theme() ? "dark" : "light");
    if (command == "current_monitor") return monitor_value(glue.current_monitor());
    if (command == "primary_monitor") return monitor_value(glue.primary_monitor());
    if (command == "available_monitors") {
        json::Array monitors;
        for (const Monitor& monitor : glue.monitors()) monitors.push_back(monitor_value(monitor));
        return monitors;
    }
    // Either coordinate missing or non-numeric is an argument error, reported under the name x.
    if (command == "monitor_from_point") {
        const auto x = coordinate(args.find("x")), y = coordinate(args.find("y"));
        if (!x || !y) return std::unexpected(args_error("x", command, "the point needs numeric x and y"));
        return monitor_value(glue.monitor_at(Point{*x, *y}));
    }
    if (command == "cursor_position") return position_value(glue.cursor_position());
    return unavailable(command);  // activity_name, scene_identifier: mobile-only
}

Answer webview_command(ShellGlue& glue, const WindowConfig& config, std::string_view command) {
    if (command == "webview_size") return size_value(glue.webview_size());
    // Always answers (0, 0), the default Point.
    if (command == "webview_position") return position_value(Point{});
    // One web view, labelled like the window and naming that window as its own.
    if (command == "get_all_webviews") {
        return json::Array{
            json::Object{{"label", json::Value(config.label)}, {"windowLabel", json::Value(config.label)}}};
    }
    if (command == "internal_toggle_devtools") return json::Value();  // developer tools stay off
    return unavailable(command);
}

void dialog_command(ShellGlue& glue, std::string_view product_name, std::string_view command, const json::Value& args,
                    std::shared_ptr<Responder> responder) {
    // The message text is required; title and kind are optional, the title defaulting to the
    // product name, and any kind other than warning or error, or a non-string one, leaves Info.
    if (command == "message") {
        auto text = string_arg(args, "message", command);
        if (!text) return responder->answer(std::unexpected(text.error()));
        MessageDialog dialog{*text, std::string(product_name)};
        if (const json::Value* title = args.find("title"); title && title->as_string()) dialog.title = *title->as_string();
        if (const json::Value* kind = args.find("kind"); kind && kind->as_string()) {
            if (*kind->as_string() == "warning") dialog.kind = MessageKind::Warning;
            if (*kind->as_string() == "error") dialog.kind = MessageKind::Error;
        }
        return glue.show_message(std::move(dialog), std::move(responder));
    }
    // Each early exit from here on answers through the responder and returns, so the request is
    // answered once, either here or by the glue.
    if (command != "open" && command != "save") return responder->answer(unavailable(command));

    // A missing or non-object options value is read as this empty object, so both flags take their
    // false defaults.
    const json::Value empty = json::Object{};
    const json::Value* options = args.find("options");
    if (!options || !options->is_object()) options = &empty;
    auto directory = bool_arg(*options, "directory", command, false);
    auto multiple = bool_arg(*options, "multiple", command, false);
    if (!directory) return responder->answer(std::unexpected(directory.error()));
    if (!multiple) return responder->answer(std::unexpected(multiple.error()));
    FileDialog dialog;
    // A save dialog forces directory and multiple off, whatever the options say.
    dialog.save = command == "save";
    dialog.directory = !dialog.save && *directory;
    dialog.multiple = !dialog.save && *multiple;
    if (const json::Value* title = options->find("title"); title && title->as_string()) dialog.title = *title->as_string();
    if (const json::Value* start = options->find("defaultPath"); start && start->as_string()) {
        dialog.default_path = *start->as_string();
    }
    glue.show_file_dialog(std::move(dialog), std::move(responder));
}

// With multiple false, ["a", "b"] answers "a" and an empty list answers null; with multiple true
// an empty list answers [].
json::Value file_dialog_answer(std::vector<std::string> paths, bool multiple) {
    json::Array values;
    for (std::string& path : paths) values.push_back(json::Value(std::move(path)));
    if (multiple) return values;
    return values.empty() ? json::Value() : values.front();
}

}  // namespace vh::shell
