#pragma once
// The launcher's compiled-in application context: identity, the one window, the built-in commands
// the page may call, the bridge scripts, the window icon and the embedded page files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vh {

// One page file as the build embeds it: Brotli-compressed bytes and the size they unpack to.
struct PageFile {
    std::string_view key;  // "/index.html", "/assets/logo.png", ...
    std::span<const std::uint8_t> compressed;
    std::size_t size = 0;
};

// The table written at build time from the files of src/ (see tools/embed_page.cpp).
std::span<const PageFile> embedded_page_files();

struct Identity {
    std::string_view identifier = "ua.varnhold.launcher";
    std::string_view product_name = "Varnhold";
    std::string_view version = "0.1.0";
    std::string_view package_name = "varnhold-launcher";
    std::string_view description = "Varnhold launcher";
    std::string_view authors = "Varnhold";
};

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

struct WindowConfig {
    std::string_view label = "main";
    std::string_view start_page = "index.html";
    std::string_view title = "Varnhold";
    int width = 1000;  // logical pixels
    int height = 660;
    int min_width = 1000;
    int min_height = 660;
    bool centered = true;
    bool resizable = false;
    bool maximizable = false;
    bool decorations = false;
    // The page's own background, so the window shows no light frame before the page paints.
    Rgb background{0x0b, 0x11, 0x0d};
};

// One built-in shell command the page may call: the full name, the window label it is allowed for,
// and whether remote pages may call it too (never, here).
struct Permission {
    std::string_view command;  // "plugin:window|minimize"
    std::string_view window = "main";
    bool remote = false;
};

inline constexpr std::size_t kWindowIconSide = 16;
using WindowIcon = std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4>;  // RGBA, opaque

struct AppContext {
    Identity identity;
    WindowConfig window;
    std::vector<Permission> permissions;
    std::span<const PageFile> page_files;
    WindowIcon icon{};
    // Injected in this order before any page script: the core bridge, then the dialog module.
    std::vector<std::string_view> bridge_scripts;
};

// The permission table of the built-in commands, in module order.
std::span<const Permission> permission_table();

const WindowIcon& window_icon();

// Builds the whole context from the fixed values above and the embedded page files.
AppContext build_app_context(std::span<const PageFile> page_files);

}  // namespace vh
