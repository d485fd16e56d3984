#pragma once
// What a window shell's toolkit answers for the built-in window, web view and dialog modules. The
// commands themselves (names, arguments, answer shapes) are read in one place, builtin_window.cpp.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"

namespace vh::shell {

class Responder;

// Physical pixels throughout, as the page's window module expects.
struct Size {
    int width = 0, height = 0;
};
struct Point {
    int x = 0, y = 0;
};
struct Monitor {
    std::optional<std::string> name;
    Point position;
    Size size;
    double scale = 1.0;
};
// A toolkit names a monitor by a handle of its own, null for none; read describes the one it names.
template <class Handle, class Read>
std::optional<Monitor> monitor_of_optional(Handle handle, Read read) {
    if (!handle) return std::nullopt;
    return read(handle);
}

// The dialog module's requests, read from the page's arguments in one place (builtin_window.cpp).
enum class MessageKind { Info, Warning, Error };
struct MessageDialog {
    std::string text, title;
    MessageKind kind = MessageKind::Info;
};
struct FileDialog {
    bool save = false, directory = false, multiple = false;
    std::optional<std::string> title, default_path;
};

struct WindowFlags {
    bool fullscreen = false, minimized = false, maximized = false, focused = false, decorated = false,
         resizable = false, visible = false, enabled = false, always_on_top = false;
};

class ShellGlue {
public:
    virtual ~ShellGlue() = default;

    virtual void minimize() = 0;
    virtual void close() = 0;
    // Moves the window with the held primary button; an error when no button is held.
    virtual Answer start_dragging() = 0;
    // Only asked of a resizable, maximizable window.
    virtual void toggle_maximize() = 0;
    virtual Size inner_size() = 0;
    virtual Size outer_size() = 0;
    virtual Point inner_position() = 0;
    virtual Point outer_position() = 0;
    virtual double scale_factor() = 0;
    virtual std::string title() = 0;
    virtual WindowFlags flags() = 0;
    virtual bool dark_theme() = 0;
    virtual std::optional<Monitor> current_monitor() = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::optional<Monitor> monitor_at(Point point) = 0;
    virtual Point cursor_position() = 0;
    virtual Size webview_size() = 0;

    // The dialog module, owned by the window: each answers through the responder when its dialog closes,
    // a message with null, a file dialog with file_dialog_answer, or an error when it cannot be shown.
    virtual void show_message(MessageDialog dialog, std::shared_ptr<Responder> responder) = 0;
    virtual void show_file_dialog(FileDialog dialog, std::shared_ptr<Responder> responder) = 0;
};

}  // namespace vh::shell
