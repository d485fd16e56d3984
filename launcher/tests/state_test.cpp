/*
 * Checks how the launcher's state is read, written and located: a JSON object with four optional
 * strings, stored in a per-user folder. Reading is strict: any flaw in the text makes
 * `parse_state` give nothing and `load_state` give the all-absent state. Writing through
 * `save_state` or `update_state` must replace the content as a whole, keep the file's links and
 * mode, and lose no change when threads or processes overlap. When there is no config folder, the
 * file goes to a temporary folder, and a shared one is used only through a private subfolder.
 * `EnvFixture` gives each test its own folders through the environment. `as_plain_user` runs
 * checks without root rights; each lambda returns empty text when all its checks held.
 */
#include "state.hpp"

#include "support/env_fixture.hpp"
#include "support/other_user.hpp"
#include "support/patience.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <filesystem>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vh {
namespace {

namespace fs = std::filesystem;

// The state file lives in a folder named after the app id, under the config folder.
class State : public vh::testing::EnvFixture {
protected:
    std::string state_dir() const { return config_dir() + "/ua.varnhold.launcher"; }
    std::string state_file() const { return state_dir() + "/launcher.json"; }
};

using vh::testing::as_plain_user;

// `lstat` is used so that a symbolic link reports its own mode, not its target's. Masking to 07777
// keeps at most four octal digits, so "0644" and the nul fit in eight bytes.
std::string mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

// Fields go in the order install_dir, installed_version, demo_install_dir, demo_installed_version,
// the same order as the keys in `kFull`.
AppState all(std::optional<std::string> a, std::optional<std::string> b, std::optional<std::string> c,
             std::optional<std::string> d) {
    return AppState{std::move(a), std::move(b), std::move(c), std::move(d)};
}

// ---- reading ----------------------------------------------------------------------------------

struct ReadCase {
    std::string name;
    std::string text;
    std::optional<AppState> expected;  // nothing: the reading fails and the record is all absent
};

class ReadState : public State, public ::testing::WithParamInterface<ReadCase> {};

// Each case is checked three ways. The parsed value must match. Loading the same text from disk
// must give that value, or the all-absent state. The file must be left byte for byte as written.
TEST_P(ReadState, StrictAllOrNothing) {
    EXPECT_EQ(parse_state(GetParam().text), GetParam().expected);
    write_file(state_file(), GetParam().text);
    EXPECT_EQ(load_state(), GetParam().expected.value_or(AppState{}));
    EXPECT_EQ(read_file(state_file()), GetParam().text);  // a file that cannot be read is left alone
}

const std::string kFull = R"({"install_dir":"D:\\G","installed_version":"1.2","demo_install_dir":"E:\\D","demo_installed_version":"0.9"})";

// Unknown members are skipped if they are well-formed JSON, however deep, large or odd their
// strings are. A null means absent. A repeated known key fails, even with the same value or after
// a null, and so does a known value that is not a string. Text after the object, a byte order
// mark, bad UTF-8 anywhere and a top level that is not an object are all rejected. Keys are
// compared after unescaping and are case-sensitive, so "Install_dir" counts as unknown.
INSTANTIATE_TEST_SUITE_P(
    State, ReadState,
    ::testing::Values(
        ReadCase{"empty_object", "{}", AppState{}},
        ReadCase{"one_field", R"({"installed_version":"1.0.3"})", all({}, "1.0.3", {}, {})},
        ReadCase{"full", kFull, all("D:\\G", "1.2", "E:\\D", "0.9")},
        ReadCase{"any_order_and_foreign_keys",
                 R"({"x":{"deep":[1,{"y":null}]},"demo_installed_version":"d","install_dir":"i","x":[true],"Install_dir":5})",
                 all("i", {}, {}, "d")},
        ReadCase{"foreign_values_only_need_to_be_well_formed_json",
                 R"({"s":"\ud800","install_dir":"i","n":1e999,"k\udc00":-4e-99999,"installed_version":"v")"
                 R"(,"deep":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
                 all("i", "v", {}, {})},
        ReadCase{"null_is_absent", R"({"install_dir":null,"installed_version":""})", all({}, "", {}, {})},
        ReadCase{"escaped_key_matches", R"({"\u0069nstall_dir":"a\tb"})", all("a\tb", {}, {}, {})},
        ReadCase{"trailing_white_space", kFull + " \t\r\n", all("D:\\G", "1.2", "E:\\D", "0.9")},
        ReadCase{"leading_white_space", "\n {}", AppState{}},
        ReadCase{"repeated_known_key", R"({"install_dir":"a","install_dir":"a"})", std::nullopt},
        ReadCase{"repeated_after_null", R"({"install_dir":null,"install_dir":"a"})", std::nullopt},
        ReadCase{"number_value", R"({"install_dir":5,"installed_version":"1"})", std::nullopt},
        ReadCase{"boolean_value", R"({"demo_install_dir":true})", std::nullopt},
        ReadCase{"array_value", R"({"installed_version":[]})", std::nullopt},
        ReadCase{"object_value", R"({"demo_installed_version":{}})", std::nullopt},
        ReadCase{"second_object", "{}{}", std::nullopt},
        ReadCase{"stray_letter", kFull + "x", std::nullopt},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{}", std::nullopt},
        ReadCase{"bad_utf8_in_value", "{\"install_dir\":\"\xC3\x28\"}", std::nullopt},
        ReadCase{"bad_utf8_in_foreign_key", "{\"\xFF\":1,\"installed_version\":\"1\"}", std::nullopt},
        ReadCase{"empty_file", "", std::nullopt},
        ReadCase{"white_space_only", " \n", std::nullopt},
        ReadCase{"top_level_null", "null", std::nullopt},
        ReadCase{"top_level_string", "\"x\"", std::nullopt},
        ReadCase{"top_level_array", R"(["a","b","c","d"])", std::nullopt},
        ReadCase{"missing_colon", R"({"install_dir" "a"})", std::nullopt},
        ReadCase{"trailing_comma", R"({"install_dir":"a",})", std::nullopt},
        ReadCase{"unterminated_string", R"({"install_dir":"a)", std::nullopt},
        ReadCase{"bad_escape", R"({"install_dir":"C:\G"})", std::nullopt},
        ReadCase{"malformed_foreign_value", R"({"x":[1,],"install_dir":"a"})", std::nullopt},
        ReadCase{"unbalanced_deep_foreign_value", R"({"x":)" + std::string(5000, '[') + "}", std::nullopt},
        ReadCase{"known_value_with_unpaired_surrogate", R"({"install_dir":"\ud800"})", std::nullopt}),
    [](const ::testing::TestParamInfo<ReadCase>& param_info) { return param_info.param.name; });

// A load with no file makes the state folder but writes no file, and `state_file_path` already
// reports where the file would be.
TEST_F(State, NoFileYieldsAllAbsentAndCreatesOnlyTheFolder) {
    EXPECT_EQ(load_state(), AppState{});
    EXPECT_TRUE(fs::is_directory(state_dir()));
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_EQ(state_file_path(), state_file());
}

// ---- writing ----------------------------------------------------------------------------------

TEST_F(State, AllAbsentIsSixLinesWithoutFinalBreak) {
    // The format is fixed: two-space indent, ": " between key and value, keys in field order, null
    // for an absent field, and no newline after the closing brace.
    ASSERT_TRUE(save_state(AppState{}).has_value());
    EXPECT_EQ(read_file(state_file()),
              "{\n"
              "  \"install_dir\": null,\n"
              "  \"installed_version\": null,\n"
              "  \"demo_install_dir\": null,\n"
              "  \"demo_installed_version\": null\n"
              "}");
}

TEST_F(State, AwkwardTextSurvivesASaveAndALoad) {
    const AppState state = all("C:\\Games\\\"Varn\"\thold", "", "/home/\xD0\x86\xD0\xB2\xD0\xB0\xD0\xBD/demo\x01",
                               "\xE2\x80\xA8\x7f");
    ASSERT_TRUE(save_state(state).has_value());
    EXPECT_EQ(load_state(), state);
    EXPECT_EQ(read_file(state_file()),
              "{\n"
              "  \"install_dir\": \"C:\\\\Games\\\\\\\"Varn\\\"\\thold\",\n"
              "  \"installed_version\": \"\",\n"
              "  \"demo_install_dir\": \"/home/\xD0\x86\xD0\xB2\xD0\xB0\xD0\xBD/demo\\u0001\",\n"
              "  \"demo_installed_version\": \"\xE2\x80\xA8\x7f\"\n"
              "}");
}

// The old file, 5002 bytes, is longer than what replaces it, so any leftover tail would break the
// load.
TEST_F(State, SavingReplacesTheWholeFileAndLeavesNoTemporaries) {
    write_file(state_file(), std::string(5000, ' ') + "{}");
    ASSERT_TRUE(save_state(all("a", {}, {}, {})).has_value());
    ASSERT_TRUE(save_state(all({}, "2", {}, {})).has_value());
    EXPECT_EQ(load_state(), all({}, "2", {}, {}));
    std::vector<std::string> names;
    // Any temporary or backup file left beside the state file would show up in this listing.
    for (const auto& entry : fs::directory_iterator(state_dir())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"launcher.json"});
}

TEST_F(State, SaveFailureIsOsErrorTextAndKeepsTheOldState) {
    // Error text is the system message followed by " (os error N)".
    const std::regex os_error(R"(.+ \(os error [0-9]+\))");
    // The save's target is a folder holding a file. Both the save and the update must fail, and
    // the folder's content must remain.
    fs::create_directories(state_file());  // a folder where the file should be
    write_file(state_file() + "/keep", "x");
    const auto blocked = save_state(all("a", {}, {}, {}));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(std::regex_match(blocked.error(), os_error)) << blocked.error();
    EXPECT_EQ(read_file(state_file() + "/keep"), "x");
    EXPECT_FALSE(update_state([](AppState& s) { s.install_dir = "b"; }).has_value());
    fs::remove_all(state_file());

    // No file yet, in a folder that takes no new one: nothing can be opened for writing. (With a
    // writable file there, the save goes into it; see the folder test below.)
    fs::permissions(state_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    // Root ignores permission bits, so the checks run as a plain user in a folder that allows
    // reading and entering but not creating.
    as_plain_user(root(), [&]() -> std::string {
        const auto saved = save_state(all("new", {}, {}, {}));
        if (saved || saved.error() != "Permission denied (os error 13)") {
            return "save: " + (saved ? std::string("succeeded") : saved.error());
        }
        if (load_state() != AppState{}) return "a state appeared";
        return {};
    });
    EXPECT_FALSE(fs::exists(state_file()));
}

// Declared ahead of its use here; the definition is in the concurrency section.
void increment(int times);

// ---- a save keeps what the user set up ---------------------------------------------------------

std::vector<std::string> names_in(const std::string& folder) {
    // Sorted, so the comparison does not depend on the order the folder is listed in.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(State, ASymbolicLinkIsWrittenThroughToTheFileItNames) {
    const AppState saved = all("x", "2", {}, {});
    fs::create_directories(state_dir());
    write_file(root() + "/kept/real.json", "{}");
    // A relative link target is resolved from the link's own folder, not from the working folder.
    // After the save, the link is still a link, and nothing new appears beside its target.
    fs::create_symlink("../../kept/real.json", state_file());  // relative to the link's own folder
    ASSERT_TRUE(save_state(saved).has_value());
    EXPECT_TRUE(fs::is_symlink(state_file()));
    EXPECT_EQ(read_file(root() + "/kept/real.json"), format_state(saved));
    EXPECT_EQ(names_in(root() + "/kept"), std::vector<std::string>{"real.json"});
    EXPECT_EQ(load_state(), saved);

    // A chain of links whose last one names no file yet: the file is made where it points.
    fs::remove(state_file());
    // The chain is state file → hop → kept/new.json, and the last target does not exist yet. The
    // update must create it at the end of the chain.
    fs::create_symlink(root() + "/hop", state_file());
    fs::create_symlink(root() + "/kept/new.json", root() + "/hop");
    ASSERT_TRUE(update_state([](AppState& s) { s.installed_version = "3"; }).has_value());
    EXPECT_TRUE(fs::is_symlink(state_file()) && fs::is_symlink(root() + "/hop"));
    EXPECT_EQ(read_file(root() + "/kept/new.json"), format_state(all({}, "3", {}, {})));

    fs::remove(root() + "/hop");
    // Now hop points back at the state file, so resolving never ends. The save fails with the
    // system's loop error, number 40.
    fs::create_symlink(state_file(), root() + "/hop");  // a loop
    EXPECT_EQ(save_state(saved), std::unexpected(std::string("Too many levels of symbolic links (os error 40)")));
}

TEST_F(State, PermissionBitsSurviveASave) {
    // The modes include group and other bits and execute bits. Each mode must read back unchanged
    // after the save.
    for (const fs::perms perms : {fs::perms(0600), fs::perms(0640), fs::perms(0604), fs::perms(0660), fs::perms(0755)}) {
        write_file(state_file(), "{}");
        fs::permissions(state_file(), perms);
        const std::string before = mode_of(state_file());
        ASSERT_TRUE(save_state(all("p", {}, {}, {})).has_value());
        EXPECT_EQ(mode_of(state_file()), before);
        EXPECT_EQ(load_state(), all("p", {}, {}, {}));
    }
}

// With a read-only file, a plain user's save and update both fail with "Permission denied". The
// old content survives, and the mode stays 0444.
TEST_F(State, AReadOnlyFileFailsTheSaveAndKeepsItsContent) {
    write_file(state_file(), format_state(all("old", {}, {}, {})));
    fs::permissions(state_file(), fs::perms(0444));
    as_plain_user(root(), [&]() -> std::string {
        const std::string denied = "Permission denied (os error 13)";
        const auto saved = save_state(all("new", {}, {}, {}));
        if (saved || saved.error() != denied) return "save: " + (saved ? std::string("succeeded") : saved.error());
        const auto updated = update_state([](AppState& st) { st.install_dir = "new"; });
        if (updated || updated.error() != denied) return "update: " + (updated ? std::string("succeeded") : updated.error());
        if (load_state() != all("old", {}, {}, {})) return "the old state was lost";
        return {};
    });
    EXPECT_EQ(mode_of(state_file()), "0444");
}

TEST_F(State, AFolderThatTakesNoNewFileStillSavesIntoAWritableFile) {
    write_file(state_file(), format_state(all("old", {}, {}, {})));
    // Mode 0555 lets no new entry into the folder, so the save can only land by writing into the
    // existing file. The shorter save that follows checks that the leftover tail of the
    // 3000-character text is cut off.
    fs::permissions(state_dir(), fs::perms(0555));
    as_plain_user(root(), [&]() -> std::string {
        const auto saved = save_state(all(std::string(3000, 'n'), {}, {}, {}));
        if (!saved) return "save: " + saved.error();
        if (load_state() != all(std::string(3000, 'n'), {}, {}, {})) return "save did not land";
        const auto shorter = save_state(all({}, "1", {}, {}));  // what is left of the longer text goes
        if (!shorter || load_state() != all({}, "1", {}, {})) return "shorter save";
        // Without a lock file, the changes of several threads still wait for each other.
        std::vector<std::thread> threads;
        // The counter starts at "1" after the shorter save, and four threads each add 10, so it
        // must end at "41". The listing afterwards shows that no lock file or other entry was
        // made.
        for (int t = 0; t < 4; ++t) threads.emplace_back(increment, 10);
        for (auto& t : threads) t.join();
        if (load_state().installed_version != "41") return "changes lost: " + load_state().installed_version.value_or("-");
        return {};
    });
    EXPECT_EQ(names_in(state_dir()), std::vector<std::string>{"launcher.json"});
}

// ---- reading never waits or fills memory --------------------------------------------------------

// load_state on its own thread, so a reading that blocks fails the test instead of hanging it.
std::optional<AppState> load_within_seconds(int seconds) {
    // The promise is shared so that a detached thread still blocked after the timeout keeps it
    // alive. On a timeout the reader is abandoned and nothing is returned.
    auto promise = std::make_shared<std::promise<AppState>>();
    auto answer = promise->get_future();
    std::thread([promise] { promise->set_value(load_state()); }).detach();
    if (answer.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

// Opening a FIFO with no writer would normally block, and both devices never reach an end. In each
// case `load_state` must give the all-absent state within `kMustHappen`.
TEST_F(State, APipeOrADeviceInPlaceOfTheFileReadsAsAllAbsentAtOnce) {
    fs::create_directories(state_dir());
    ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0);
    EXPECT_EQ(load_within_seconds(vh::test::kMustHappen.count()), AppState{});
    fs::remove(state_file());
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        fs::create_symlink(device, state_file());
        EXPECT_EQ(load_within_seconds(vh::test::kMustHappen.count()), AppState{}) << device;
        fs::remove(state_file());
    }
}

// A 64 MiB string (64 << 20 bytes) and 1 Mi levels of array nesting in unknown members must not
// stop the known field from being read.
TEST_F(State, AHugeFileWithLargeForeignMembersStillReads) {
    write_file(state_file(), R"({"pad":")" + std::string(64 << 20, 'p') + R"(","installed_version":"9","more":)" +
                                 std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}");
    EXPECT_EQ(load_state(), all({}, "9", {}, {}));
}

// ---- folders ----------------------------------------------------------------------------------

TEST_F(State, WithoutRoamingFolderTheFileLivesInTemp) {
    // With neither variable set, the file goes straight into the fixture's temporary folder, and
    // no app-id subfolder is made there.
    set_env("XDG_CONFIG_HOME", std::nullopt);
    set_env("HOME", std::nullopt);
    EXPECT_EQ(state_file_path(), tmp_dir() + "/launcher.json");
    ASSERT_TRUE(save_state(all({}, "7", {}, {})).has_value());
    EXPECT_TRUE(fs::exists(tmp_dir() + "/launcher.json"));
    EXPECT_EQ(load_state(), all({}, "7", {}, {}));
    EXPECT_FALSE(fs::exists(tmp_dir() + "/ua.varnhold.launcher"));
}

// Without a roaming folder, in a temporary folder shared with other users.
class SharedTemp : public State {
protected:
    // The temporary folder gets mode 01777, world-writable with the sticky bit. A `launcher.json`
    // with values the tests must never see is planted in it.
    void SetUp() override {
        State::SetUp();
        set_env("XDG_CONFIG_HOME", std::nullopt);
        set_env("HOME", std::nullopt);
        fs::permissions(tmp_dir(), fs::perms(01777));  // as /tmp is
        write_file(tmp_dir() + "/launcher.json", kPlanted);
    }
    // The private folder's name ends in the effective user id, so each user has a different one.
    std::string own_dir() const { return tmp_dir() + "/ua.varnhold.launcher-" + std::to_string(::geteuid()); }

    static constexpr std::string_view kPlanted = R"({"install_dir":"/planted","installed_version":"6.6.6"})";
};

TEST_F(SharedTemp, TheStateLivesInAFolderOfTheUsersOwnAndNothingPlantedIsRead) {
    // As root, the planted file is handed to another owner so that it is not the running user's
    // own.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((tmp_dir() + "/launcher.json").c_str(), 12345, 12345), 0);
    }
    // The planted file is not read. The save creates the private folder with mode 0700 and writes
    // the file there, leaving the planted one untouched.
    EXPECT_EQ(load_state(), AppState{});
    ASSERT_TRUE(save_state(all("mine", {}, {}, {})).has_value());
    EXPECT_EQ(load_state(), all("mine", {}, {}, {}));
    EXPECT_EQ(state_file_path(), own_dir() + "/launcher.json");
    EXPECT_EQ(mode_of(own_dir()), "0700");
    EXPECT_EQ(read_file(tmp_dir() + "/launcher.json"), kPlanted);
    ASSERT_TRUE(update_state([](AppState& st) { st.installed_version = "1"; }).has_value());
    EXPECT_EQ(load_state(), all("mine", "1", {}, {}));
}

// Each setup makes the private folder unfit. It is opened to everyone or to the group, replaced by
// a link, placed in a temporary folder with no sticky bit, or given to another owner; when not
// root, it is opened to all instead. In every case nothing is read, the save is denied, the update
// fails, and both planted files stay as they were.
TEST_F(SharedTemp, AFolderOfThatNameThatOthersCouldChangeIsNeverUsed) {
    const std::string planted_own = own_dir() + "/launcher.json";
    const std::function<void()> setups[] = {
        [&] { fs::permissions(own_dir(), fs::perms(0777)); },                    // ours, but open to all
        [&] { fs::permissions(own_dir(), fs::perms(0720)); },                    // open to the group
        [&] {                                                                    // a link to elsewhere
            fs::rename(own_dir(), root() + "/elsewhere");
            fs::create_symlink(root() + "/elsewhere", own_dir());
        },
        [&] { fs::permissions(tmp_dir(), fs::perms(0777)); },                    // no sticky bit
        [&] {                                                                    // another user's
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(own_dir().c_str(), 12345, 12345), 0);
            } else {
                fs::permissions(own_dir(), fs::perms(0777));
            }
        },
    };
    for (std::size_t i = 0; i < std::size(setups); ++i) {
        SCOPED_TRACE(i);
        // Each round rebuilds a correct private folder before breaking it in one way, so the
        // rounds do not affect each other.
        fs::remove_all(own_dir());
        fs::remove_all(root() + "/elsewhere");
        fs::permissions(tmp_dir(), fs::perms(01777));
        fs::create_directory(own_dir());
        fs::permissions(own_dir(), fs::perms(0700));
        write_file(planted_own, kPlanted);
        setups[i]();
        EXPECT_EQ(load_state(), AppState{});
        EXPECT_EQ(save_state(all("mine", {}, {}, {})), std::unexpected(std::string("Permission denied (os error 13)")));
        EXPECT_FALSE(update_state([](AppState&) {}).has_value());
        EXPECT_EQ(read_file(planted_own), kPlanted);
        EXPECT_EQ(read_file(tmp_dir() + "/launcher.json"), kPlanted);
    }
}

TEST_F(State, MissingStateFolderIsCreatedWithItsParents) {
    // Neither this config folder nor its parent exists yet; the save must create both.
    set_env("XDG_CONFIG_HOME", root() + "/not/yet");
    ASSERT_TRUE(save_state(all("x", {}, {}, {})).has_value());
    EXPECT_EQ(read_file(root() + "/not/yet/ua.varnhold.launcher/launcher.json").has_value(), true);
}

TEST_F(State, DefaultInstallFolders) {
    // The default folders sit under the data folder and the app id. Asking for them creates
    // nothing.
    EXPECT_EQ(default_install_dir(), data_dir() + "/ua.varnhold.launcher/game");
    EXPECT_EQ(default_demo_install_dir(), data_dir() + "/ua.varnhold.launcher/demo");
    EXPECT_FALSE(fs::exists(data_dir() + "/ua.varnhold.launcher"));  // nothing is created
    // A folder name that is not UTF-8 is reported as text, with U+FFFD in place of each bad byte.
    set_env("XDG_DATA_HOME", root() + "/\xff\xc3(d\xed\xa0\x80");
    const std::string as_text = root() + "/\uFFFD\uFFFD(d\uFFFD\uFFFD\uFFFD/ua.varnhold.launcher/";
    EXPECT_EQ(default_install_dir(), as_text + "game");
    EXPECT_EQ(default_demo_install_dir(), as_text + "demo");
    set_env("XDG_DATA_HOME", std::nullopt);
    // Without XDG_DATA_HOME the data folder is HOME + "/.local/share". Here HOME's own bad byte
    // becomes one U+FFFD.
    set_env("HOME", root() + "/h\xfe");
    EXPECT_EQ(default_install_dir(), root() + "/h\uFFFD/.local/share/ua.varnhold.launcher/game");
    // With neither variable set, the defaults are bare relative names.
    set_env("HOME", std::nullopt);
    EXPECT_EQ(default_install_dir(), "Varnhold");
    EXPECT_EQ(default_demo_install_dir(), "Varnhold Demo");
}

// ---- the build's executable ------------------------------------------------------------------

// What find_game_exe picks in a folder laid out as described: "f:NAME" a file, "d:NAME" a folder,
// "l:NAME>TARGET" a symbolic link.
struct ExeCase {
    std::string name;
    std::vector<std::string> entries;
    std::optional<std::string> expected;  // the entry's name, or nothing
};

class FindGameExe : public State, public ::testing::WithParamInterface<ExeCase> {};

// The folder is built from the case's entries: "f:" writes a file, "d:" makes a folder, and "l:"
// makes a link to the text after ">". Calling with a trailing "/" must give the same path, with no
// doubled slash.
TEST_P(FindGameExe, PrefersTheNamedProgramThenTheFirstExactExeEntry) {
    const std::string folder = root() + "/build";
    fs::create_directories(folder);
    for (const auto& entry : GetParam().entries) {
        const std::string name = entry.substr(2);
        if (entry[0] == 'f') write_file(folder + "/" + name, "x");
        if (entry[0] == 'd') fs::create_directories(folder + "/" + name);
        if (entry[0] == 'l') {
            const auto arrow = name.find('>');
            fs::create_symlink(name.substr(arrow + 1), folder + "/" + name.substr(0, arrow));
        }
    }
    const auto expected = GetParam().expected;
    EXPECT_EQ(find_game_exe(folder), expected ? std::optional(folder + "/" + *expected) : std::nullopt);
    EXPECT_EQ(find_game_exe(folder + "/"), expected ? std::optional(folder + "/" + *expected) : std::nullopt);
}

// The named program wins, whether it is a folder or a dangling link. Otherwise a match needs a
// last extension of exactly lowercase "exe". A name that is only a leading dot plus "exe" has no
// extension, a final dot leaves an empty extension, and folders count as entries.
INSTANTIATE_TEST_SUITE_P(
    State, FindGameExe,
    ::testing::Values(
        ExeCase{"named_program_wins", {"f:a.exe", "f:Varnhold.exe", "f:z.exe"}, "Varnhold.exe"},
        ExeCase{"named_folder_counts", {"d:Varnhold.exe"}, "Varnhold.exe"},
        ExeCase{"named_link_is_followed", {"f:real.bin", "l:Varnhold.exe>real.bin"}, "Varnhold.exe"},
        ExeCase{"dangling_named_link_falls_back_to_the_listing", {"l:Varnhold.exe>gone"}, "Varnhold.exe"},
        ExeCase{"exact_lower_case_only", {"f:GAME.EXE", "f:Game.Exe", "f:game.exe.txt"}, std::nullopt},
        ExeCase{"leading_dot_is_no_extension", {"f:.exe"}, std::nullopt},
        ExeCase{"double_dot_has_an_extension", {"f:..exe"}, "..exe"},
        ExeCase{"last_dot_decides", {"f:setup.tar.exe"}, "setup.tar.exe"},
        ExeCase{"trailing_dot_is_an_empty_extension", {"f:game.exe."}, std::nullopt},
        ExeCase{"a_folder_entry_matches_too", {"d:tool.exe"}, "tool.exe"},
        ExeCase{"name_is_case_sensitive", {"f:varnhold.EXE"}, std::nullopt},
        ExeCase{"empty_folder", {}, std::nullopt}),
    [](const ::testing::TestParamInfo<ExeCase>& param_info) { return param_info.param.name; });

// A missing path, a plain file, and a folder that can be entered but not listed all give nothing.
// The last runs as a plain user, because root could list the folder anyway.
TEST_F(State, FindGameExeInAFolderThatCannotBeListed) {
    EXPECT_EQ(find_game_exe(root() + "/missing"), std::nullopt);
    write_file(root() + "/plain", "x");
    EXPECT_EQ(find_game_exe(root() + "/plain"), std::nullopt);
    fs::create_directories(root() + "/closed");
    write_file(root() + "/closed/a.exe", "x");
    fs::permissions(root() + "/closed", fs::perms::owner_exec);
    as_plain_user(root(), [&]() -> std::string {
        const auto found = find_game_exe(root() + "/closed");
        return found ? "found " + *found : std::string();
    });
}

// ---- concurrency ------------------------------------------------------------------------------

// Each change increments a counter kept in installed_version; a lost change shows as a short count.
void increment(int times) {
    // Each call reads the counter, parses it with `stoi` (absent counts as 0) and stores n + 1,
    // all inside one `update_state`. An update that is not atomic would drop increments.
    for (int i = 0; i < times; ++i) {
        const auto done = update_state([](AppState& s) {
            const int n = s.installed_version ? std::stoi(*s.installed_version) : 0;
            s.installed_version = std::to_string(n + 1);
        });
        if (!done) ADD_FAILURE() << done.error();
    }
}

// Three processes and six threads each add 20, so the counter must reach (3 + 6) · 20 = 180.
TEST_F(State, OverlappingUpdatesFromThreadsAndProcessesLoseNothing) {
    constexpr int kProcesses = 3, kThreads = 6, kEach = 20;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child leaves with `_exit`, so it skips the atexit handlers and flushing of stdio
            // buffers that it inherited from the parent.
            increment(kEach);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(increment, kEach);
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(load_state().installed_version, std::to_string((kProcesses + kThreads) * kEach));
}

// Large values, 200,000 and 300,000 characters, make each save take a while. The writer alternates
// 60 saves, starting with b. Any load that equals neither state counts as torn.
TEST_F(State, ReadersNeverMeetAHalfWrittenFile) {
    const AppState a = all(std::string(200'000, 'a'), "1", {}, {});
    const AppState b = all(std::string(300'000, 'b'), "2", "x", {});
    ASSERT_TRUE(save_state(a).has_value());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 60; ++i) {
            if (!save_state(i % 2 ? a : b)) ADD_FAILURE() << "save failed";
        }
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        const AppState seen = load_state();
        if (seen != a && seen != b) ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace vh
