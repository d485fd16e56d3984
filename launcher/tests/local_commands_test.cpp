// The local commands (state report, launch, folders, links, picker) through the command runner, and
// the dispatcher's two routes called directly; both against a private home folder and a recording
// stand-in for xdg-open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "commands.hpp"
#include "json/json.hpp"
#include "support/patience.hpp"
#include "support/processes.hpp"
#include "support/runner_process.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vh::test::run_cmd;

namespace {

// Reads the whole file as raw bytes, so the NUL separators in the viewer's call records are kept
// intact.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent folders first, writes the text, then sets the mode. The default is owner
// read/write, which suits state files. Scripts pass kExecutable so that they can be started.
void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                  fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

// The owner gets every right and the group may read and execute. Others get nothing, which is
// enough for scripts started as the test's own user.
constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

class LocalCommands : public ::testing::Test {
protected:
    // Each test gets a fresh tree. HOME, the XDG folders, TMPDIR and PATH are pointed into it, so
    // the runner's state file, its default install folders and any xdg-open it finds all belong to
    // this test alone.
    void SetUp() override {
        // Programs the runner starts outlive it; this process takes them over, so a test can wait for them.
        vh::test::adopt_orphans();
        // Taken once, before the first test points TMPDIR into a tree that its TearDown removes.
        static const fs::path base = fs::temp_directory_path();
        // The folder is named after the process id so that concurrent test processes do not
        // collide. remove_all clears anything left by an earlier run that had the same id.
        root_ = base / ("vh-local-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "tmp");
        fs::create_directories(bin());
        fs::create_directories(calls());
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
        ::setenv("XDG_DATA_HOME", data().c_str(), 1);
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        ::setenv("VH_CALLS", calls().c_str(), 1);
        ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
        // Each start of the stand-in leaves one file holding its arguments, NUL-terminated.
        write_file(bin() / "xdg-open",
                   "#!/bin/sh\nf=$(mktemp \"$VH_CALLS/call.XXXXXX\")\nprintf '%s\\0' \"$@\" > \"$f.tmp\"\n"
                   "mv \"$f.tmp\" \"$f.done\"\n",
                   kExecutable);
    }
    // Removes the whole tree, including the folder TMPDIR points at. That is why SetUp reads the
    // real temporary folder only once, into a static.
    void TearDown() override { fs::remove_all(root_); }

    fs::path config() const { return root_ / "config"; }
    fs::path data() const { return root_ / "data"; }
    fs::path bin() const { return root_ / "bin"; }
    fs::path calls() const { return root_ / "calls"; }
    // The exact path where the runner keeps its state under XDG_CONFIG_HOME. Tests plant, read and
    // compare this file directly.
    fs::path state_file() const { return config() / "ua.varnhold.launcher" / "launcher.json"; }

    // Writes the JSON text verbatim. This lets tests plant nulls, odd escapes, missing keys or NUL
    // characters that a JSON writer might normalise.
    void store(const std::string& json) { write_file(state_file(), json); }

    // The answers of a run, by the id each request carried.
    std::map<std::string, std::string> run(const std::vector<std::string>& requests,
                                           const std::vector<std::string>& extra = {}) {
        // Every run gets an API base on the loopback address, so network commands fail fast. Extra
        // runner flags such as --pick-folder or --pick-cancel are appended after it.
        std::vector<std::string> args{"--api-base", "http://127.0.0.1:9"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto result = run_cmd(requests, args);
        // A nonzero exit fails the test but still returns whatever answers arrived, so the
        // comparisons below report the details.
        EXPECT_EQ(result.exit_code, 0);
        std::map<std::string, std::string> answers;
        for (const auto& line : result.lines) {
            auto value = vh::json::parse(line);
            EXPECT_TRUE(value.has_value()) << line;
            // Lines without an id, such as events, are skipped. A line that fails to parse is also
            // skipped, but the expectation above has already failed the test.
            if (!value || !value->find("id")) continue;
            // The key is the id written back as JSON text. A numeric id 1 becomes the key "1",
            // while the string id "s" would become "\"s\"" with its quotes. A repeated id keeps
            // only its last answer line.
            answers[vh::json::write(*value->find("id"))] = line;
        }
        return answers;
    }
    std::string run_one(const std::string& request, const std::vector<std::string>& extra = {}) {
        auto answers = run({request}, extra);
        // Returns an empty string when nothing came back, so the caller's comparison fails with a
        // readable message instead of dereferencing an empty map.
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? "" : answers.begin()->second;
    }

    // Arguments of every xdg-open start so far, once at least `expected` have arrived (or the wait gave up).
    std::vector<std::vector<std::string>> viewer_calls(std::size_t expected) const {
        // Polls the calls folder every 20 ms until kMustHappen has passed. Each pass rebuilds the
        // list from scratch, so records are never counted twice.
        std::vector<std::vector<std::string>> found;
        const auto deadline = std::chrono::steady_clock::now() + vh::test::kMustHappen;
        for (;;) {
            found.clear();
            for (const auto& entry : fs::directory_iterator(calls())) {
                // The script writes its record to .tmp and only then renames it to .done. This way
                // only complete records are read, and mktemp's own placeholder file is ignored.
                if (entry.path().extension() != ".done") continue;
                std::vector<std::string> args;
                std::string all = read_file(entry.path());
                // Splits the record at each NUL. printf terminates every argument with one, so
                // nothing is left after the last NUL. An empty argument gives an empty string: the
                // bytes "\0" yield {""}.
                for (std::size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos;
                     start = end + 1) {
                    args.push_back(all.substr(start, end - start));
                }
                found.push_back(args);
            }
            // Gives up at the deadline and returns what it has, leaving the caller's assertion to
            // show which calls were missing.
            if (found.size() >= expected || std::chrono::steady_clock::now() > deadline) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Arguments of every xdg-open start, once every program the runs started has ended: a start
    // that should not have happened has then left its record too.
    std::vector<std::vector<std::string>> every_viewer_call() const {
        // Waiting until every started child has exited makes an empty or short result meaningful.
        // Any start that should not have happened has had time to leave its record.
        EXPECT_TRUE(vh::test::every_child_ended()) << "a started program is still running";
        // With expected 0, the first scan already satisfies the loop, so this is a single look at
        // the folder.
        return viewer_calls(0);
    }

    // The records a started program left, once there are at least `count` of them (or the wait gave up).
    static std::string wait_for_records(const fs::path& path, std::size_t count = 1) {
        // Counts newline-terminated lines, one per start of an installed program. At the deadline
        // it returns whatever text exists, so a mismatch shows what actually arrived.
        const auto deadline = std::chrono::steady_clock::now() + vh::test::kMustHappen;
        for (;;) {
            // The record file appears only after the first start, so a missing file counts as zero
            // records.
            const std::string text = fs::exists(path) ? read_file(path) : "";
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count ||
                std::chrono::steady_clock::now() > deadline) {
                return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A build's program that records where and how it was started.
    void install_game(const fs::path& folder, const std::string& name = "Varnhold.exe") {
        // The script appends "working folder|argument count" to played-<its own file name> under
        // VH_CALLS. For example, started in /r/game with no arguments, Varnhold.exe adds
        // "/r/game|0" to played-Varnhold.exe.
        write_file(folder / name,
                   "#!/bin/sh\necho \"$(pwd)|$#\" >> \"$VH_CALLS/played-$(basename \"$0\")\"\n",
                   kExecutable);
    }

    fs::path root_;
};

// With no state file, get_state reports default folders under XDG_DATA_HOME and empty versions. It
// creates the config folder but neither the data folders nor the file itself.
TEST_F(LocalCommands, StateReportWithoutFileGivesDefaultsAndCreatesNoInstallFolder) {
    const auto answer = run_one(R"({"id":1,"cmd":"get_state"})");
    const std::string base = (data() / "ua.varnhold.launcher").string();
    EXPECT_EQ(answer, R"({"id":1,"ok":{"install_dir":")" + base + R"(/game","installed_version":"",)"
                          R"("demo_install_dir":")" + base + R"(/demo","demo_installed_version":""}})");
    EXPECT_FALSE(fs::exists(data() / "ua.varnhold.launcher"));
    EXPECT_TRUE(fs::is_directory(state_file().parent_path()));
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(LocalCommands, StateReportKeepsStoredTextsAndEscapesThemLikeTheFile) {
    store(R"({"install_dir":"","installed_version":"1.2 \"b\"\t\\x","demo_install_dir":"D:\\Ігри",)"
          R"("demo_installed_version":null})");
    EXPECT_EQ(run_one(R"({"id":"s","cmd":"get_state","args":{"unrelated":[1,2]}})"),
              R"({"id":"s","ok":{"install_dir":"","installed_version":"1.2 \"b\"\t\\x",)"
              R"("demo_install_dir":"D:\\Ігри","demo_installed_version":""}})");
}

// The data home path ends in a byte that is not valid UTF-8. The expected answer shows it replaced
// by U+FFFD instead of producing an error or broken JSON.
TEST_F(LocalCommands, DefaultFoldersThatAreNotUtf8AreReportedAsText) {
    ::setenv("XDG_DATA_HOME", (root_.string() + "/data\xff").c_str(), 1);
    const std::string base = root_.string() + "/data\uFFFD/ua.varnhold.launcher";
    EXPECT_EQ(run_one(R"({"id":1,"cmd":"get_state"})"),
              R"({"id":1,"ok":{"install_dir":")" + base + R"(/game","installed_version":"",)"
              R"("demo_install_dir":")" + base + R"(/demo","demo_installed_version":""}})");
}

// With HOME and XDG_CONFIG_HOME unset, the temporary folder is made world-writable with the sticky
// bit, and a state file naming an installed game is dropped into it. The runner must neither
// report that folder nor launch from it.
TEST_F(LocalCommands, AStateFilePlantedInASharedTemporaryFolderIsNeverObeyed) {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    fs::permissions(root_ / "tmp", fs::perms(01777));
    const auto planted = root_ / "planted";
    install_game(planted);
    write_file(root_ / "tmp" / "launcher.json", R"({"install_dir":")" + planted.string() + R"("})");
    const std::string base = (data() / "ua.varnhold.launcher").string();
    // Both requests share one runner process, so the launch sees exactly the state that get_state
    // reported.
    const auto answers = run({R"({"id":1,"cmd":"get_state"})", R"({"id":2,"cmd":"launch_game"})"});
    EXPECT_EQ(answers.at("1"), R"({"id":1,"ok":{"install_dir":")" + base + R"(/game","installed_version":"",)"
                               R"("demo_install_dir":")" + base + R"(/demo","demo_installed_version":""}})");
    EXPECT_EQ(answers.at("2"), R"({"id":2,"err":"not_installed"})");

    // The user's own choice is kept, in a place of their own.
    EXPECT_EQ(run_one(R"({"id":3,"cmd":"pick_install_dir"})", {"--pick-folder", "/games/mine"}),
              R"({"id":3,"ok":"/games/mine"})");
    // A fresh run reports the picked folder, so the choice was saved to and read back from a
    // location that is not the shared temporary folder.
    EXPECT_THAT(run_one(R"({"id":4,"cmd":"get_state"})"), HasSubstr(R"("install_dir":"/games/mine")"));
    // None of the runs started the game in the planted folder.
    EXPECT_FALSE(fs::exists(calls() / "played-Varnhold.exe"));
}

// Stored folders contain an escaped NUL. Launching must search the full path, which does not
// exist, and opening must fail with the system's invalid-argument error. Nothing may act on the
// part before the NUL.
TEST_F(LocalCommands, AStoredFolderHoldingNulIsNeverCutShort) {
    const auto game = root_ / "game";
    install_game(game);  // what the folder text would name if it were cut at the NUL
    store(R"({"install_dir":")" + game.string() + R"(\u0000/elsewhere","demo_install_dir":")" + game.string() +
          R"(\u0000"})");
    const auto answers = run({R"({"id":1,"cmd":"launch_game"})", R"({"id":2,"cmd":"launch_demo"})",
                              R"({"id":3,"cmd":"open_install_dir"})", R"({"id":4,"cmd":"open_demo_install_dir"})",
                              R"({"id":5,"cmd":"get_state"})"});
    EXPECT_EQ(answers.at("1"), R"({"id":1,"err":"exe_not_found"})");
    EXPECT_EQ(answers.at("2"), R"({"id":2,"err":"exe_not_found"})");
    EXPECT_EQ(answers.at("3"), R"j({"id":3,"err":"Invalid argument (os error 22)"})j");
    EXPECT_EQ(answers.at("4"), R"j({"id":4,"err":"Invalid argument (os error 22)"})j");
    EXPECT_THAT(answers.at("5"), HasSubstr(R"("install_dir":")" + game.string() + R"(\u0000/elsewhere")"));
    EXPECT_TRUE(every_viewer_call().empty());
    EXPECT_FALSE(fs::exists(calls() / "played-Varnhold.exe"));
    // Opening did not create the part of the path after the NUL.
    EXPECT_FALSE(fs::exists(game / "elsewhere"));
}

// Command names compare as exact strings. The error quotes the name verbatim, so the trailing
// space in case 2 shows up as two spaces before "not found".
TEST_F(LocalCommands, NamesMatchWholeAndCaseSensitive) {
    const auto answers = run({R"({"id":1,"cmd":"Get_state"})", R"({"id":2,"cmd":"get_state "})",
                              R"({"id":3,"cmd":"get_stat"})"});
    EXPECT_EQ(answers.at("1"), R"({"id":1,"err":"Command Get_state not found"})");
    EXPECT_EQ(answers.at("2"), R"({"id":2,"err":"Command get_state  not found"})");
    EXPECT_EQ(answers.at("3"), R"({"id":3,"err":"Command get_stat not found"})");
}

// Argument errors read "invalid args `<key>` for command `<name>`: <detail>". The detail is either
// a type mismatch naming the JSON type or a missing-key message. With several keys absent (case
// 6), only url is named.
TEST_F(LocalCommands, ArgumentErrorsNameKeyCommandAndDetail) {
    struct Case {
        std::string request;
        std::string error;
    };
    const std::vector<Case> cases{
        {R"({"id":1,"cmd":"open_url","args":{"url":5}})",
         "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
        {R"({"id":2,"cmd":"open_url","args":{"url":null}})",
         "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
        {R"({"id":3,"cmd":"open_url","args":{"url":["x"]}})",
         "invalid args `url` for command `open_url`: invalid type: sequence, expected a string"},
        {R"({"id":4,"cmd":"open_url"})",
         "invalid args `url` for command `open_url`: command open_url missing required key url"},
        {R"({"id":5,"cmd":"download_update","args":{"url":"http://127.0.0.1:9/a.zip","version":"1"}})",
         "invalid args `sha256` for command `download_update`: command download_update missing required key sha256"},
        {R"({"id":6,"cmd":"download_demo","args":{}})",
         "invalid args `url` for command `download_demo`: command download_demo missing required key url"},
        {R"({"id":7,"cmd":"download_update","args":{"url":"u","sha256":"s","version":true}})",
         "invalid args `version` for command `download_update`: invalid type: boolean `true`, expected a string"},
    };
    std::vector<std::string> requests;
    for (const auto& c : cases) requests.push_back(c.request);
    // All cases run in one runner process. Lines are matched with Contains, so the order of
    // answers does not matter.
    const auto result = run_cmd(requests, {"--api-base", "http://127.0.0.1:9"});
    EXPECT_EQ(result.exit_code, 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The error text is escaped with the library's own writer, so backticks and quotes match
        // the runner's output byte for byte. Ids here start at 1.
        std::string expected = R"({"id":)" + std::to_string(i + 1) + R"(,"err":)";
        vh::json::write_string(expected, cases[i].error);
        expected += "}";
        EXPECT_THAT(result.lines, ::testing::Contains(expected));
    }
    // Refused calls start nothing and send no progress event.
    for (const auto& line : result.lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("event")));
    // No argument error caused a viewer start.
    EXPECT_TRUE(every_viewer_call().empty());
}

TEST_F(LocalCommands, LaunchNeedsAStoredFolderAndAnExecutable) {
    // The default folder holds a runnable game, but without a stored install_dir the answer is
    // still not_installed.
    install_game(data() / "ua.varnhold.launcher" / "game");  // in the default folder, never used unasked
    EXPECT_EQ(run_one(R"({"id":1,"cmd":"launch_game"})"), R"({"id":1,"err":"not_installed"})");

    // A stored folder that does not exist gives exe_not_found. A null demo_install_dir counts as
    // not installed.
    store(R"({"install_dir":")" + (root_ / "gone").string() + R"(","demo_install_dir":null})");
    EXPECT_EQ(run_one(R"({"id":2,"cmd":"launch_game"})"), R"({"id":2,"err":"exe_not_found"})");
    EXPECT_EQ(run_one(R"({"id":3,"cmd":"launch_demo"})"), R"({"id":3,"err":"not_installed"})");
}

TEST_F(LocalCommands, GameStartsInItsFolderWithoutArguments) {
    // The space in the folder name checks that the path reaches the program as one working
    // directory.
    const auto folder = root_ / "games" / "main build";
    install_game(folder);
    // A second .exe is present, but Varnhold.exe is preferred, so only played-Varnhold.exe should
    // gain records.
    write_file(folder / "other.exe", "#!/bin/sh\n", kExecutable);
    store(R"({"install_dir":")" + folder.string() + R"("})");
    const auto answers = run({R"({"id":1,"cmd":"launch_game"})", R"({"id":2,"cmd":"launch_game"})"});
    EXPECT_EQ(answers.at("1"), R"({"id":1,"ok":null})");
    EXPECT_EQ(answers.at("2"), R"({"id":2,"ok":null})");
    // Two launches, two records, each from the install folder with zero arguments.
    EXPECT_EQ(wait_for_records(calls() / "played-Varnhold.exe", 2),
              folder.string() + "|0\n" + folder.string() + "|0\n");
}

TEST_F(LocalCommands, DemoStartsFromTheDemoFolderOnly) {
    const auto game = root_ / "game";
    const auto demo = root_ / "demo";
    install_game(game, "Varnhold.exe");
    install_game(demo, "Varnhold.exe");
    // After the rename, only the demo folder holds a Varnhold.exe, so any record in
    // played-Varnhold.exe must come from the demo copy.
    fs::rename(game / "Varnhold.exe", game / "game-only.exe");
    store(R"({"install_dir":")" + game.string() + R"(","demo_install_dir":")" + demo.string() + R"("})");
    EXPECT_EQ(run_one(R"({"id":1,"cmd":"launch_demo"})"), R"({"id":1,"ok":null})");
    EXPECT_EQ(wait_for_records(calls() / "played-Varnhold.exe"), demo.string() + "|0\n");
}

// Which entry of a folder without "Varnhold.exe" the launcher starts.
TEST_F(LocalCommands, ExecutableRuleTakesTheFirstExactExeEntry) {
    // An empty started value means the launch must answer exe_not_found.
    struct Case {
        std::vector<std::string> files;
        std::string started;  // empty: "exe_not_found"
    };
    // The outcomes pin down the rule. Uppercase or mixed-case suffixes are rejected, as are a bare
    // ".exe" and "exe". "setup.tar.exe" matches, and "notes.exe.txt" is ignored in favour of
    // "game.exe".
    const std::vector<Case> cases{
        {{"GAME.EXE"}, ""},
        {{"Game.Exe", "readme.txt"}, ""},
        {{".exe"}, ""},
        {{"exe"}, ""},
        {{"setup.tar.exe"}, "setup.tar.exe"},
        {{"game.exe", "notes.exe.txt"}, "game.exe"},
    };
    int id = 0;
    for (const auto& c : cases) {
        // Each case uses its own folder and overwrites the state file, so files from earlier cases
        // cannot be chosen.
        const auto folder = root_ / ("case" + std::to_string(++id));
        for (const auto& file : c.files) install_game(folder, file);
        store(R"({"install_dir":")" + folder.string() + R"("})");
        const auto answer = run_one(R"({"id":1,"cmd":"launch_game"})");
        if (c.started.empty()) {
            // The first file name is printed on failure to identify which case broke.
            EXPECT_EQ(answer, R"({"id":1,"err":"exe_not_found"})") << c.files[0];
        } else {
            EXPECT_EQ(answer, R"({"id":1,"ok":null})") << c.files[0];
            EXPECT_EQ(wait_for_records(calls() / ("played-" + c.started)), folder.string() + "|0\n");
        }
    }
}

// When both a.exe and b.exe qualify, the launcher takes the first entry in directory order. The
// test asks directory_iterator for that order rather than assuming it is alphabetical.
TEST_F(LocalCommands, ListingOrderDecidesBetweenTwoPrograms) {
    const auto folder = root_ / "two";
    install_game(folder, "b.exe");
    install_game(folder, "a.exe");
    std::string first;
    // Only the first entry is read. The order is the filesystem's and is not sorted.
    for (const auto& entry : fs::directory_iterator(folder)) {
        first = entry.path().filename().string();
        break;
    }
    store(R"({"install_dir":")" + folder.string() + R"("})");
    EXPECT_EQ(run_one(R"({"id":1,"cmd":"launch_game"})"), R"({"id":1,"ok":null})");
    EXPECT_EQ(wait_for_records(calls() / ("played-" + first)), folder.string() + "|0\n");
}

TEST_F(LocalCommands, AFolderChosenByTheRuleFailsToStartWithTheSystemText) {
    const auto folder = root_ / "tools";
    // A directory named tool.exe passes the name rule, so the launch attempt reaches the system,
    // which refuses it.
    fs::create_directories(folder / "tool.exe");
    store(R"({"install_dir":")" + folder.string() + R"("})");
    // The answer is "failed to launch: " followed by the system's error text.
    EXPECT_EQ(run_one(R"({"id":1,"cmd":"launch_game"})"),
              R"j({"id":1,"err":"failed to launch: Permission denied (os error 13)"})j");
}

TEST_F(LocalCommands, UrlSchemesOutsideTheThreeAreRefused) {
    struct Case {
        std::string url;
        bool opened;
    };
    // The https, http and mailto schemes are accepted in any letter case and passed on unchanged,
    // spaces included, as the viewer's single argument. Other schemes, a leading space and text
    // with no colon are all refused.
    const std::vector<Case> cases{
        {"HTTPS://127.0.0.1/varnhold", true},
        {"http://127.0.0.1/a b c", true},
        {"MailTo:team@127.0.0.1", true},
        {"file:///etc/passwd", false},
        {"ftp://127.0.0.1/", false},
        {"C:\\Windows\\notepad.exe", false},
        {"no-colon-at-all", false},
        {" https://127.0.0.1/", false},
        {"javascript:alert(1)", false},
    };
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Ids start at 0 here, and the answers map is keyed accordingly.
        std::string request = R"({"id":)" + std::to_string(i) + R"(,"cmd":"open_url","args":{"url":)";
        // The writer escapes the backslashes of the Windows path case so the request stays valid
        // JSON.
        vh::json::write_string(request, cases[i].url);
        requests.push_back(request + "}}");
    }
    const auto answers = run(requests);
    std::vector<std::vector<std::string>> expected_calls;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& answer = answers.at(std::to_string(i));
        if (cases[i].opened) {
            EXPECT_EQ(answer, R"({"id":)" + std::to_string(i) + R"(,"ok":null})") << cases[i].url;
            expected_calls.push_back({cases[i].url});
        } else {
            EXPECT_EQ(answer, R"({"id":)" + std::to_string(i) + R"(,"err":"url_scheme_not_allowed"})")
                << cases[i].url;
        }
    }
    // Viewer starts run concurrently, so their records are compared without regard to order.
    EXPECT_THAT(viewer_calls(expected_calls.size()), ::testing::UnorderedElementsAreArray(expected_calls));
}

// With no state, open_install_dir creates and opens the default game folder. A stored empty
// install_dir is passed to the viewer as "" without creating anything. A deleted demo folder is
// recreated first.
TEST_F(LocalCommands, OpeningFoldersCreatesThemFirstButPassesAnEmptyFolderUnchanged) {
    const auto game_default = data() / "ua.varnhold.launcher" / "game";
    EXPECT_EQ(run_one(R"({"id":1,"cmd":"open_install_dir"})"), R"({"id":1,"ok":null})");
    EXPECT_TRUE(fs::is_directory(game_default));

    const auto demo = root_ / "deleted demo";
    store(R"({"install_dir":"","demo_install_dir":")" + demo.string() + R"("})");
    const auto answers = run({R"({"id":2,"cmd":"open_install_dir"})", R"({"id":3,"cmd":"open_demo_install_dir"})"});
    EXPECT_EQ(answers.at("2"), R"({"id":2,"ok":null})");
    EXPECT_EQ(answers.at("3"), R"({"id":3,"ok":null})");
    EXPECT_TRUE(fs::is_directory(demo));
    using Args = std::vector<std::string>;
    // Three viewer records: the default game folder, the empty text, and the recreated demo
    // folder.
    EXPECT_THAT(viewer_calls(3), ::testing::UnorderedElementsAre(Args{game_default.string()}, Args{""},
                                                                   Args{demo.string()}));
}

TEST_F(LocalCommands, AViewerFoundNowhereIsReported) {
    ::setenv("PATH", (root_ / "nothing-here").c_str(), 1);
    const auto answers = run({R"({"id":1,"cmd":"open_install_dir"})",
                              R"({"id":2,"cmd":"open_url","args":{"url":"https://127.0.0.1/"}})"});
    // Both kinds of opening report the same "program not found" text.
    EXPECT_EQ(answers.at("1"), R"({"id":1,"err":"program not found"})");
    EXPECT_EQ(answers.at("2"), R"({"id":2,"err":"program not found"})");
}

TEST_F(LocalCommands, ThePickerRecordsAChosenFolderOnly) {
    store(R"({"install_dir":"/old","installed_version":"1.0","demo_install_dir":"/demo"})");
    // Keeps the exact original bytes so that failed picks can be shown to leave the file
    // untouched.
    const auto before = read_file(state_file());

    EXPECT_EQ(run_one(R"({"id":1,"cmd":"pick_install_dir"})", {"--pick-cancel"}), R"({"id":1,"ok":null})");
    EXPECT_EQ(read_file(state_file()), before);

    // With no --pick-* flag, the picker never answers and the command reports "channel closed".
    EXPECT_EQ(run_one(R"({"id":2,"cmd":"pick_install_dir"})"), R"({"id":2,"err":"channel closed"})");
    EXPECT_EQ(read_file(state_file()), before);

    EXPECT_EQ(run_one(R"({"id":3,"cmd":"pick_install_dir"})", {"--pick-folder", "/games/Varnhold"}),
              R"({"id":3,"ok":"/games/Varnhold"})");
    // A successful pick rewrites the whole file with two-space indentation, a fixed key order and
    // no trailing newline. It keeps the other values and writes the absent demo_installed_version
    // as null.
    EXPECT_EQ(read_file(state_file()),
              "{\n  \"install_dir\": \"/games/Varnhold\",\n  \"installed_version\": \"1.0\",\n"
              "  \"demo_install_dir\": \"/demo\",\n  \"demo_installed_version\": null\n}");
}

TEST_F(LocalCommands, APickedNameThatIsNotTextGetsReplacementCharacters) {
    // Each byte that is not valid UTF-8 becomes one replacement character in the answer, and the
    // rest of the name is kept.
    EXPECT_EQ(run_one(R"({"id":1,"cmd":"pick_install_dir"})", {"--pick-folder", "/games/\xff\xfe-x"}),
              "{\"id\":1,\"ok\":\"/games/\xEF\xBF\xBD\xEF\xBF\xBD-x\"}");
}

TEST_F(LocalCommands, APickWhoseSaveFailsAnswersTheSystemTextAndChangesNothing) {
    // A folder in the file's place cannot be written over, not even by root.
    fs::create_directories(state_file() / "keep");
    // The save error is the system's text for writing to a directory.
    EXPECT_EQ(run_one(R"({"id":1,"cmd":"pick_install_dir"})", {"--pick-folder", "/new"}),
              R"j({"id":1,"err":"Is a directory (os error 21)"})j");
    // The failed save left the directory and its contents in place.
    EXPECT_TRUE(fs::is_directory(state_file() / "keep"));
}

// ---- the dispatcher itself, with a task run-time that only queues --------------------------------

class Dispatcher : public LocalCommands {
protected:
    struct Call {
        // Responders push into this vector, so a test can tell no answer, one answer and
        // duplicates apart.
        std::vector<vh::Answer> answers;  // every answer the call received, in order
        // The return value of dispatch_command: false means the name was not recognised.
        bool handled = false;
    };

    // spawn_task only queues, so a test can see which commands defer work and when their answers
    // appear. emit discards events.
    Dispatcher() {
        app_.api_base = "http://127.0.0.1:9";  // refused at once: network bodies end quickly
        app_.spawn_task = [this](std::function<void()> task) { tasks_.push_back(std::move(task)); };
        app_.emit = [](std::string_view, const vh::json::Value&) -> std::expected<void, std::string> { return {}; };
        // The callback is dropped without being called, which is why pick_install_dir later
        // answers "channel closed".
        app_.pick_folder = [](vh::PickFolderCallback) {};  // a dialog that never appears
    }

    // Builds a CommandCall whose respond appends to a shared Call. The shared_ptr keeps the Call
    // alive for answers that queued tasks give later.
    std::shared_ptr<Call> dispatch(const std::string& name, vh::json::Value args = {}, bool bytes = false) {
        auto call = std::make_shared<Call>();
        vh::CommandCall command;
        command.name = name;
        command.args = std::move(args);
        command.bytes_payload = bytes;
        command.respond = [call](vh::Answer answer) { call->answers.push_back(std::move(answer)); };
        call->handled = vh::dispatch_command(app_, std::move(command));
        return call;
    }

    // The queue is moved out before running, so any task queued during the run lands in tasks_ for
    // a later call. clear leaves the moved-from vector in a known empty state.
    void run_tasks() {
        auto tasks = std::move(tasks_);
        tasks_.clear();
        for (auto& task : tasks) task();
    }

    vh::App app_;
    std::vector<std::function<void()>> tasks_;
};

// Quick commands answer exactly once inside dispatch_command and queue nothing. This includes the
// launches that fail and open_url with non-object args.
TEST_F(Dispatcher, QuickCommandsAnswerBeforeReturningAndStartNoTask) {
    const std::vector<std::pair<std::string, vh::json::Value>> calls{
        {"get_state", vh::json::Object{{"x", 1}}},
        {"launch_game", {}},
        {"launch_demo", {}},
        {"open_install_dir", {}},
        {"open_demo_install_dir", {}},
        {"open_url", vh::json::Object{{"url", "https://127.0.0.1/"}}},
        {"open_url", vh::json::Value{5}},
    };
    for (const auto& [name, args] : calls) {
        const auto call = dispatch(name, args);
        EXPECT_TRUE(call->handled) << name;
        EXPECT_EQ(call->answers.size(), 1u) << name;
    }
    EXPECT_TRUE(tasks_.empty());
    // No state exists, so both default folders are opened alongside the allowed address.
    EXPECT_EQ(viewer_calls(3).size(), 3u);  // both folders and the one allowed address
}

// Every slow command queues exactly one task and answers only once that task runs. check_update
// appears twice to show each dispatch queues its own task. With no service, no dialog answer and
// no arguments, every answer is an error.
TEST_F(Dispatcher, SlowCommandsAnswerOnlyFromTheirTask) {
    const std::vector<std::string> names{"pick_install_dir", "get_feed",    "get_announce",
                                         "get_social",       "heartbeat",   "check_update",
                                         "check_update",     "check_demo",  "download_update",
                                         "download_demo"};
    std::vector<std::shared_ptr<Call>> calls;
    for (const auto& name : names) {
        calls.push_back(dispatch(name));
        EXPECT_TRUE(calls.back()->handled) << name;
        EXPECT_TRUE(calls.back()->answers.empty()) << name;
    }
    // Stops here if the queue count is wrong, because the indexed checks below rely on one task
    // per name.
    ASSERT_EQ(tasks_.size(), names.size());
    run_tasks();
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(calls[i]->answers.size(), 1u) << names[i];
        EXPECT_FALSE(calls[i]->answers[0].has_value()) << names[i];  // no service, no dialog, no arguments
    }
    // Index 0 is pick_install_dir, whose dialog never calls back.
    EXPECT_EQ(calls[0]->answers[0], std::unexpected(std::string("channel closed")));
    // Index 8 is download_update with no arguments: url is named as the first missing key.
    EXPECT_EQ(calls[8]->answers[0],
              std::unexpected(std::string(
                  "invalid args `url` for command `download_update`: command download_update missing required key url")));
}

TEST_F(Dispatcher, UnknownNamesAreLeftUnansweredForTheShell) {
    // Near-miss names (wrong case, trailing newline, leading space, a bare prefix) are not
    // recognised, and neither are names belonging to other handlers.
    for (const std::string name : {"", "GET_STATE", "get_state\n", " open_url", "plugin:dialog|open", "download"}) {
        const auto call = dispatch(name);
        EXPECT_FALSE(call->handled) << name;
        // Unrecognised calls get no answer here; handled being false leaves the reply to the
        // caller.
        EXPECT_TRUE(call->answers.empty()) << name;
    }
    EXPECT_TRUE(tasks_.empty());
}

TEST_F(Dispatcher, ABytesPayloadIsRefusedWhereAnArgumentIsNeeded) {
    // A bytes payload where open_url needs url gives an error naming the key and the payload kind,
    // answered at once.
    const auto url = dispatch("open_url", {}, true);
    ASSERT_EQ(url->answers.size(), 1u);
    EXPECT_EQ(url->answers[0], std::unexpected(std::string(
                                   "invalid args `url` for command `open_url`: command open_url expected a value "
                                   "for key url but the IPC call used a bytes payload")));
    const auto download = dispatch("download_demo", {}, true);
    // The same refusal for download_demo arrives only after its task runs.
    run_tasks();
    ASSERT_EQ(download->answers.size(), 1u);
    EXPECT_EQ(download->answers[0],
              std::unexpected(std::string("invalid args `url` for command `download_demo`: command download_demo "
                                          "expected a value for key url but the IPC call used a bytes payload")));
    // Commands without arguments do not look at the payload.
    const auto state = dispatch("get_state", {}, true);
    ASSERT_EQ(state->answers.size(), 1u);
    EXPECT_TRUE(state->answers[0].has_value());
}

}  // namespace
