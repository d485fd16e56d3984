/*
 * Checks the launcher's fixed setup: the identity and main-window settings from build_app_context,
 * the built-in window icon against the icon file's 16 px image, and the permission table of
 * allowed plugin commands. The same permission_table() output feeds the count checks, the
 * command-name check and the CommandGate built in the routing test. Any change to the table must
 * therefore be mirrored in the per-module counts, the space-separated command lists and the route
 * cases. The last tests pin the refusal message texts and the rules parse_plugin_name uses to
 * split "plugin:module|command".
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "app_config.hpp"
#include "icon_file.hpp"
#include "shell/permissions.hpp"

namespace vh {
namespace {

TEST(AppConfig, IdentityAndWindow) {
    // An empty argument gives the defaults, so every value below is the built-in one.
    const AppContext context = build_app_context({});
    EXPECT_EQ(context.identity.identifier, "ua.varnhold.launcher");
    EXPECT_EQ(context.identity.product_name, "Varnhold");
    EXPECT_EQ(context.identity.version, "0.1.0");
    EXPECT_EQ(context.identity.package_name, "varnhold-launcher");
    const WindowConfig& w = context.window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Varnhold");
    EXPECT_EQ(w.start_page, "index.html");
    // Comparing pairs reports width and height together on failure; the size equals the minimum
    // and resizable is false, so the window stays at 1000 × 660.
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1000, 660));
    EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(1000, 660));
    EXPECT_TRUE(w.centered);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.maximizable);
    EXPECT_FALSE(w.decorations);
    // Only the count of bridge scripts is pinned here, not their content.
    EXPECT_EQ(context.bridge_scripts.size(), 2u);
}

TEST(AppConfig, WindowIconIsOpaqueRgba16) {
    const WindowIcon& icon = window_icon();
    // 1024 bytes is 16 × 16 pixels × 4 RGBA bytes.
    ASSERT_EQ(icon.size(), 1024u);
    // Starting at 3 and stepping by 4 visits each pixel's alpha byte; every one must be 0xff, and
    // the message names the pixel, e.g. byte 67 is pixel 16.
    for (std::size_t i = 3; i < icon.size(); i += 4) ASSERT_EQ(icon[i], 0xff) << "pixel " << i / 4;
    // An emblem, not a flat square.
    std::set<std::uint32_t> colours;
    // Packs red, green and blue into one 24-bit key, ignoring alpha, so each distinct visible
    // colour counts once.
    for (std::size_t i = 0; i < icon.size(); i += 4) colours.insert(icon[i] << 16 | icon[i + 1] << 8 | icon[i + 2]);
    EXPECT_GT(colours.size(), 4u);
}

// The task bar shows the window icon and Explorer the icon file's 16 px image: one picture.
TEST(AppConfig, WindowIconIsTheIconFilesSixteenPixelImage) {
    // Read in binary mode so the icon bytes are not altered by newline translation; the ASSERT
    // stops the test and prints the path if the file cannot be opened.
    std::ifstream in(VH_ICON_FILE, std::ios::binary);
    ASSERT_TRUE(in) << VH_ICON_FILE;
    const std::string ico{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Takes the image of side kWindowIconSide out of the icon file as RGBA bytes, for comparison
    // with the built-in icon.
    const test::RgbaImage image = test::icon_image(ico, kWindowIconSide);
    const WindowIcon& icon = window_icon();
    // Asserting equal sizes first keeps the loop from indexing past the end of the file's pixels.
    ASSERT_EQ(image.pixels.size(), icon.size());
    for (std::size_t i = 0; i < icon.size(); i += 4) {
        const auto pixel = [](const auto& p, std::size_t at) {
            std::ostringstream text;
            // Four bytes become eight hex digits, e.g. ff8000ff, so a mismatch prints readable
            // RGBA values instead of raw characters.
            text << std::hex << std::setfill('0') << std::setw(8) << (p[at] << 24 | p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3]);
            return text.str();
        };
        // Pixel i / 4 maps to x = index % side and y = index / side; with side 16, byte 68 is
        // pixel 17 at (1, 1).
        EXPECT_EQ(pixel(image.pixels, i), pixel(icon, i))
            << "pixel (" << i / 4 % kWindowIconSide << ", " << i / 4 / kWindowIconSide << "), icon file first";
    }
}

TEST(PermissionTable, HasTheNinetyEightDistinctEntriesForMainAndLocalPagesOnly) {
    const auto table = permission_table();
    // The size check and the set size at the end together prove there are 98 entries and no
    // duplicate command names.
    ASSERT_EQ(table.size(), 98u);
    std::set<std::string_view> names;
    std::map<std::string_view, int> per_module;
    for (const Permission& p : table) {
        names.insert(p.command);
        EXPECT_EQ(p.window, "main") << p.command;
        EXPECT_FALSE(p.remote) << p.command;
        const auto parsed = shell::parse_plugin_name(p.command);
        // ASSERT rather than EXPECT, so parsed is never dereferenced when parsing fails.
        ASSERT_TRUE(parsed) << p.command;
        ++per_module[parsed->module];
    }
    EXPECT_EQ(names.size(), 98u);
    // The per-module counts add up to 98, matching the table size.
    const std::map<std::string_view, int> expected{{"app", 8},   {"dialog", 3},    {"event", 4}, {"image", 5},
                                                   {"menu", 22}, {"path", 8},      {"resources", 1},
                                                   {"tray", 12}, {"webview", 4},   {"window", 31}};
    EXPECT_EQ(per_module, expected);
}

TEST(PermissionTable, NamesEachModulesCommands) {
    // Written the way the modules list them, so a misspelt or swapped name in the table shows up here.
    const std::pair<std::string_view, std::string_view> modules[] = {
        {"app", "bundle_type identifier name register_listener remove_listener supports_multiple_windows version "
                "shell_version"},
        {"dialog", "message open save"},
        {"event", "emit emit_to listen unlisten"},
        {"image", "from_bytes from_path new rgba size"},
        {"menu", "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
                 "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
                 "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
        {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
        {"resources", "close"},
        {"tray", "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
                 "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
        {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
        {"window", "activity_name available_monitors close current_monitor cursor_position get_all_windows "
                   "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated "
                   "is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
                   "is_resizable is_visible minimize monitor_from_point outer_position outer_size primary_monitor "
                   "scale_factor scene_identifier start_dragging theme title"},
    };
    // Each list is split on spaces and every word becomes "plugin:module|command"; comparing sets
    // ignores order, while duplicates are caught by the count test above.
    std::set<std::string> expected;
    for (const auto& [module, commands] : modules) {
        std::istringstream words{std::string(commands)};
        for (std::string command; words >> command;) expected.insert("plugin:" + std::string(module) + "|" + command);
    }
    std::set<std::string> actual;
    for (const Permission& p : permission_table()) actual.insert(std::string(p.command));
    EXPECT_EQ(actual, expected);
}

TEST(CommandGate, RoutesByNameWindowAndOrigin) {
    // The gate is built from the same table the two tests above pin.
    const shell::CommandGate gate(permission_table());
    using shell::Route;
    struct Case {
        std::string_view name;
        std::string_view window;
        bool local;
        Route expected;
    };
    // Expected routing: any non-plugin name from the main window's local page goes to the
    // dispatcher. Plugin names are allowed only on an exact match with the table, so case changes,
    // trailing spaces and a missing command part are refused. Any call from another window or a
    // non-local page is refused.
    const Case cases[] = {
        // What the page calls.
        {"plugin:window|minimize", "main", true, Route::Builtin},
        {"plugin:window|close", "main", true, Route::Builtin},
        {"plugin:window|start_dragging", "main", true, Route::Builtin},
        {"plugin:window|internal_toggle_maximize", "main", true, Route::Builtin},
        {"plugin:event|listen", "main", true, Route::Builtin},
        {"plugin:event|unlisten", "main", true, Route::Builtin},
        {"plugin:dialog|open", "main", true, Route::Builtin},
        {"plugin:app|shell_version", "main", true, Route::Builtin},
        {"plugin:path|resolve_directory", "main", true, Route::Builtin},
        // Program commands always reach the dispatcher from our page, known or not.
        {"get_state", "main", true, Route::Dispatcher},
        {"download_update", "main", true, Route::Dispatcher},
        {"no_such_command", "main", true, Route::Dispatcher},
        {"Get_State", "main", true, Route::Dispatcher},
        // Outside the table.
        {"plugin:window|set_size", "main", true, Route::Refused},
        {"plugin:window|maximize", "main", true, Route::Refused},
        {"plugin:window|set_title", "main", true, Route::Refused},
        {"plugin:app|set_theme", "main", true, Route::Refused},
        {"plugin:Window|minimize", "main", true, Route::Refused},
        {"plugin:window|minimize ", "main", true, Route::Refused},
        {"plugin:window", "main", true, Route::Refused},
        // Another window or a remote page gets nothing at all.
        {"plugin:window|minimize", "other", true, Route::Refused},
        {"plugin:window|minimize", "main", false, Route::Refused},
        {"get_state", "main", false, Route::Refused},
    };
    for (const Case& c : cases) {
        // The message prints local as 1 or 0 to identify which case failed.
        EXPECT_EQ(gate.route(c.name, c.window, c.local), c.expected)
            << c.name << " window=" << c.window << " local=" << c.local;
    }
}

TEST(CommandGate, RefusalTextsNameTheFullCommand) {
    // Both texts embed the name verbatim; the trailing space in "get_state " shows up as a double
    // space before "not found".
    EXPECT_EQ(shell::not_allowed_text("plugin:window|set_size"), "Command plugin:window|set_size not allowed by ACL");
    EXPECT_EQ(shell::not_found_text("get_state "), "Command get_state  not found");
}

TEST(PluginName, Parsing) {
    using shell::PluginName;
    // A valid name needs the exact lowercase "plugin:" prefix, a non-empty module, one '|' and a
    // non-empty command.
    EXPECT_EQ(shell::parse_plugin_name("plugin:window|minimize"), (PluginName{"window", "minimize"}));
    EXPECT_EQ(shell::parse_plugin_name("plugin:a|b"), (PluginName{"a", "b"}));
    for (std::string_view bad : {"get_state", "plugin:", "plugin:window", "plugin:|minimize", "plugin:window|",
                                 "plugin:a|b|c", "Plugin:window|minimize", "window|minimize"}) {
        EXPECT_FALSE(shell::parse_plugin_name(bad)) << bad;
    }
}

}  // namespace
}  // namespace vh
