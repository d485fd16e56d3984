/*
 * Checks `path_command`, which takes a command name, JSON arguments and the app id and answers
 * either with a JSON value or with error text. The helpers build argument objects and flatten each
 * answer to one string, so a case is a single comparison. Pure string commands are tested first,
 * then `resolve` against the working folder, then named folders that `EnvFixture` derives from the
 * environment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/builtin_path.hpp"
#include "support/env_fixture.hpp"

namespace vh::shell {
namespace {

constexpr std::string_view kId = "ua.varnhold.launcher";

// Builds an object with a single member, the shape most commands take as arguments.
json::Value one(std::string_view key, json::Value value) { return json::Object{{std::string(key), std::move(value)}}; }

// Wraps the given parts as the "paths" array that `join` and `resolve` read.
json::Value paths(std::initializer_list<std::string_view> parts) {
    json::Array list;
    for (std::string_view p : parts) list.push_back(json::Value(p));
    return one("paths", list);
}

// Errors get an "error: " prefix, string answers are unwrapped, and other values such as booleans
// are written as JSON, so `is_absolute` compares as "true".
std::string text(const Answer& answer) {
    if (!answer) return "error: " + answer.error();
    return answer->as_string() ? *answer->as_string() : json::write(*answer);
}

// `basename` ignores a trailing slash and drops `ext` unless the name is only that extension.
// `dirname` of a bare name is ".", and `extname` gives the last extension without its dot. `join`
// starts over at any absolute part, and an empty list gives ".". Argument errors name both the key
// and the command.
TEST(PathCommands, StringWork) {
    struct Case {
        std::string_view command;
        json::Value args;
        std::string expected;
    };
    const Case cases[] = {
        {"basename", one("path", "/games/varnhold/Varnhold.exe"), "Varnhold.exe"},
        {"basename", one("path", "/games/varnhold/"), "varnhold"},
        {"basename", json::Object{{"ext", ".exe"}, {"path", "/a/Varnhold.exe"}}, "Varnhold"},
        {"basename", json::Object{{"ext", ".exe"}, {"path", "/a/.exe"}}, ".exe"},
        {"basename", one("path", "/"), "error: path / has no file name"},
        {"dirname", one("path", "/games/varnhold/Varnhold.exe"), "/games/varnhold"},
        {"dirname", one("path", "/games/"), "/"},
        {"dirname", one("path", "file"), "."},
        {"dirname", one("path", "/"), "error: path / has no parent folder"},
        {"extname", one("path", "/a/build.tar.zip"), "zip"},
        {"extname", one("path", "/a/README"), "error: path /a/README has no extension"},
        {"is_absolute", one("path", "/a"), "true"},
        {"is_absolute", one("path", "a/b"), "false"},
        {"normalize", one("path", "/a/./b/../c/"), "/a/c"},
        {"normalize", one("path", ""), "."},
        {"join", paths({"/games", "varnhold", "../demo", "Varnhold.exe"}), "/games/demo/Varnhold.exe"},
        {"join", paths({"a", "/abs"}), "/abs"},
        {"join", paths({}), "."},
        {"basename", json::Value(), "error: invalid args `path` for command `basename`: command basename missing "
                                    "required key path"},
        {"basename", one("path", 5), "error: invalid args `path` for command `basename`: invalid type: integer `5`, "
                                     "expected a string"},
        {"join", one("paths", "x"), "error: invalid args `paths` for command `join`: invalid type: string \"x\", "
                                    "expected a sequence"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(path_command(c.command, c.args, kId)), c.expected) << c.command;
}

// The parts are normalized after being joined onto the current folder, so "x", "..", "y" becomes
// cwd + "/y". A leading absolute part ignores the current folder.
TEST(PathCommands, ResolveIsAbsolute) {
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(text(path_command("resolve", paths({"x", "..", "y"}), kId)), cwd + "/y");
    EXPECT_EQ(text(path_command("resolve", paths({"/etc", "hosts"}), kId)), "/etc/hosts");
}

class KnownFolders : public testing::EnvFixture {};

// The app folders append the app id. "app_data" lands in the config folder, and its "path" is
// normalized, so "sub/../launcher.json" becomes ".../launcher.json".
TEST_F(KnownFolders, ResolveByName) {
    const auto dir = [](std::string_view name) { return one("directory", name); };
    EXPECT_EQ(text(path_command("resolve_directory", dir("home"), kId)), home());
    EXPECT_EQ(text(path_command("resolve_directory", dir("temp"), kId)), tmp_dir());
    EXPECT_EQ(text(path_command("resolve_directory", dir("config"), kId)), config_dir());
    EXPECT_EQ(text(path_command("resolve_directory", dir("app_config"), kId)), config_dir() + "/" + std::string(kId));
    EXPECT_EQ(text(path_command("resolve_directory", dir("app_local_data"), kId)), data_dir() + "/" + std::string(kId));
    EXPECT_EQ(text(path_command("resolve_directory",
                                json::Object{{"directory", "app_data"}, {"path", "sub/../launcher.json"}}, kId)),
              config_dir() + "/" + std::string(kId) + "/launcher.json");
    EXPECT_EQ(text(path_command("resolve_directory", dir("desktop"), kId)), "error: unknown directory desktop");

    // A relative HOME counts as no home. With XDG_CONFIG_HOME also removed, the config folder
    // cannot be derived either, so "app_config" fails too.
    set_env("HOME", "relative/home");
    set_env("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(text(path_command("resolve_directory", dir("home"), kId)), "error: the home folder cannot be found");
    EXPECT_EQ(text(path_command("resolve_directory", dir("app_config"), kId)),
              "error: the app_config folder cannot be found");
}

}  // namespace
}  // namespace vh::shell
