// The whole update road through the command runner against the local web service: check, download
// with progress, verify, unpack, record, start; the same for the demo; a forged digest changes nothing;
// two launchers never share the temporary archive, and another user of a shared temporary folder can
// neither plant nor swap it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "crypto/sha256.hpp"
#include "json/json.hpp"
#include "support/env_fixture.hpp"
#include "support/local_web_service.hpp"
#include "support/other_user.hpp"
#include "support/patience.hpp"
#include "support/runner_process.hpp"
#include "zip_writer.hpp"

namespace fs = std::filesystem;
using ::testing::StartsWith;

namespace {

class InstallRoad : public vh::testing::EnvFixture {
protected:
    // Runs one request to its end and returns its answer line parsed, with the events it sent.
    struct Outcome {
        vh::json::Value answer;
        std::vector<vh::json::Value> events;
    };
    Outcome call(const std::string& base, const std::string& cmd, const vh::json::Value& args = {}) {
        vh::json::Value request = vh::json::Object{{"id", 1}, {"cmd", cmd}, {"args", args}};
        const auto result = vh::test::run_cmd({vh::json::write(request)}, {"--api-base", base});
        EXPECT_EQ(result.exit_code, 0);
        Outcome outcome;
        for (const auto& line : result.lines) {
            auto value = vh::json::parse(line);
            if (!value) {
                ADD_FAILURE() << "not JSON: " << line;
                continue;
            }
            if (value->find("event")) outcome.events.push_back(*value);
            else outcome.answer = *value;
        }
        return outcome;
    }

    static std::string text(const vh::json::Value& record, std::string_view key) {
        const auto* value = record.find(key);
        return value && value->as_string() ? *value->as_string() : std::string("<absent>");
    }

    static bool wait_for(const fs::path& path) {
        const auto deadline = std::chrono::steady_clock::now() + vh::test::kMustHappen;
        while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fs::exists(path);
    }

    // Checks for a build, installs what is offered into the default folder and starts it.
    void install_and_play(const std::string& base, bool demo) {
        const auto check = call(base, demo ? "check_demo" : "check_update");
        const auto* offer = check.answer.find("ok");
        ASSERT_NE(offer, nullptr) << vh::json::write(check.answer);
        const std::string version = text(*offer, demo ? "version" : "latest_version");

        const auto install = call(base, demo ? "download_demo" : "download_update",
                                  vh::json::Object{{"url", text(*offer, "url")},
                                                   {"sha256", text(*offer, "sha256")},
                                                   {"version", version}});
        EXPECT_EQ(vh::json::write(install.answer), R"({"id":1,"ok":null})");
        ASSERT_GE(install.events.size(), 2u);
        const auto phase = [&](std::size_t i) {
            return text(*install.events[i].find("payload"), "phase");
        };
        EXPECT_EQ(phase(install.events.size() - 2), "extract");
        EXPECT_EQ(phase(install.events.size() - 1), "done");

        const auto report = call(base, "get_state");
        const auto* state = report.answer.find("ok");
        ASSERT_NE(state, nullptr);
        const std::string folder = text(*state, demo ? "demo_install_dir" : "install_dir");
        EXPECT_EQ(folder, data_dir() + "/ua.varnhold.launcher/" + (demo ? "demo" : "game"));
        EXPECT_EQ(text(*state, demo ? "demo_installed_version" : "installed_version"), version);
        EXPECT_TRUE(fs::exists(fs::path(folder) / "data"));

        EXPECT_EQ(vh::json::write(call(base, demo ? "launch_demo" : "launch_game").answer), R"({"id":1,"ok":null})");
        EXPECT_TRUE(wait_for(fs::path(folder) / "played.txt")) << "the installed program did not run";
    }
};

TEST_F(InstallRoad, GameIsCheckedInstalledRecordedAndStarted) {
    vh::test::LocalWebService service({});
    ASSERT_THAT(service.base(), StartsWith("http://127.0.0.1:"));

    const auto before = call(service.base(), "check_update").answer;
    EXPECT_EQ(vh::json::write(*before.find("ok")->find("needs_update")), "true");
    install_and_play(service.base(), false);

    // Once the offered version is installed, the service no longer offers it.
    const auto after = call(service.base(), "check_update").answer;
    EXPECT_EQ(vh::json::write(*after.find("ok")->find("needs_update")), "false");
}

TEST_F(InstallRoad, DemoIsInstalledBesideTheGameWithoutTouchingIt) {
    vh::test::LocalWebService service({});
    ASSERT_FALSE(service.base().empty());
    install_and_play(service.base(), true);
    const auto report = call(service.base(), "get_state");
    EXPECT_EQ(text(*report.answer.find("ok"), "installed_version"), "");
}

TEST_F(InstallRoad, AForgedDigestIsRefusedAndNothingIsRecorded) {
    vh::test::LocalWebService service({"--wrong-digest"});
    ASSERT_FALSE(service.base().empty());
    const auto offer = *call(service.base(), "check_update").answer.find("ok");
    const auto install = call(service.base(), "download_update",
                              vh::json::Object{{"url", text(offer, "url")},
                                               {"sha256", text(offer, "sha256")},
                                               {"version", "9.9.9"}});
    const auto* error = install.answer.find("err");
    ASSERT_NE(error, nullptr);
    EXPECT_THAT(*error->as_string(), StartsWith("checksum mismatch (expected " + text(offer, "sha256") + ", got "));
    for (const auto& event : install.events) EXPECT_EQ(text(*event.find("payload"), "phase"), "download");
    EXPECT_FALSE(fs::exists(fs::path(data_dir()) / "ua.varnhold.launcher" / "game"));
    EXPECT_FALSE(fs::exists(fs::path(tmp_dir()) / "varnhold_update.zip"));
    EXPECT_FALSE(fs::exists(fs::path(config_dir()) / "ua.varnhold.launcher" / "launcher.json"));
}

// Holds the first open of a file in a folder by one process until the test lets it go, so a test
// can stop a runner at a known point of its unpacking. Opens by others go on at once.
class OpenGate {
public:
    explicit OpenGate(const std::string& folder) {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (fd_ < 0 || ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~OpenGate() { release(); }
    OpenGate(const OpenGate&) = delete;
    OpenGate& operator=(const OpenGate&) = delete;

    // Why no open can be held here (fanotify's permission events need root), or nothing.
    const std::string& error() const { return error_; }

    // Waits, as long as a test waits for what must happen, for `pid` to open a file in the folder,
    // and holds that open.
    bool hold_first_open_of(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + vh::test::kMustHappen;
        while (held_ < 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            alignas(fanotify_event_metadata) char buffer[4096];
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return false;
            for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, n);
                 event = FAN_EVENT_NEXT(event, n)) {
                if (event->fd < 0) continue;
                if (held_ < 0 && event->pid == pid) {
                    held_ = event->fd;
                } else {
                    allow(event->fd);
                }
            }
        }
        return true;
    }

    // Lets the held open go on; ending the watch lets every later open go on as well.
    void release() {
        if (held_ >= 0) allow(std::exchange(held_, -1));
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    void allow(int file) {
        const fanotify_response response{file, FAN_ALLOW};
        (void)!::write(fd_, &response, sizeof response);
        ::close(file);
    }

    int fd_ = -1;
    int held_ = -1;
    std::string error_;
};

std::string offered(const vh::json::Value& offer, std::string_view key) {
    const auto* value = offer.find(key);
    return value && value->as_string() ? *value->as_string() : std::string();
}

// The arguments of a download command for what the service offers.
vh::json::Value install_args(const vh::json::Value& offer, std::string_view version_key) {
    return vh::json::Object{
        {"url", offered(offer, "url")}, {"sha256", offered(offer, "sha256")}, {"version", offered(offer, version_key)}};
}

// The levels file of a build of tools/webservice.py: the SHA-256 digests of "WHAT-0", "WHAT-1", ...
std::string levels_of(std::string_view what) {
    std::string levels;
    for (int i = 0; i < 8192; ++i) {
        vh::crypto::Sha256 digest;
        digest.update(std::string(what) + "-" + std::to_string(i));
        const std::string hex = digest.finish_hex();
        for (std::size_t k = 0; k < hex.size(); k += 2) levels.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    }
    return levels;
}

std::string request_line(const std::string& cmd, const vh::json::Value& args) {
    return vh::json::write(vh::json::Object{{"id", 1}, {"cmd", cmd}, {"args", args}});
}

TEST_F(InstallRoad, ALauncherIsRefusedWhileAnotherUnpacksAndOneKilledBlocksNothing) {
    vh::test::LocalWebService service({});
    ASSERT_FALSE(service.base().empty());
    const std::vector<std::string> args{"--api-base", service.base()};
    const auto game = install_args(*call(service.base(), "check_update").answer.find("ok"), "latest_version");
    const auto demo = install_args(*call(service.base(), "check_demo").answer.find("ok"), "version");
    const std::string game_dir = data_dir() + "/ua.varnhold.launcher/game";
    const std::string demo_dir = data_dir() + "/ua.varnhold.launcher/demo";
    fs::create_directories(game_dir);

    {
        OpenGate gate(game_dir);
        if (!gate.error().empty()) {
            GTEST_SKIP() << "cannot stop a launcher at its first unpacked file: fanotify permission events are "
                            "not available here ("
                         << gate.error() << ")";
        }
        vh::test::Runner first({request_line("download_update", game)}, args);
        ASSERT_TRUE(gate.hold_first_open_of(first.pid())) << "the first launcher never began to unpack";
        ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
        gate.release();
        ASSERT_TRUE(first.wait_stopped());

        // A second launcher of the same player, sharing the temporary folder, while the first is mid-unpack.
        const auto second = call(service.base(), "download_demo", demo);
        EXPECT_EQ(vh::json::write(second.answer), R"({"err":"another install is already running","id":1})");
        EXPECT_TRUE(second.events.empty());
        EXPECT_FALSE(fs::exists(demo_dir));

        ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
        const auto done = first.finish();
        EXPECT_EQ(done.exit_code, 0);
        ASSERT_FALSE(done.lines.empty());
        EXPECT_EQ(done.lines.back(), R"({"id":1,"ok":null})");
    }
    EXPECT_EQ(read_file(game_dir + "/data/version.txt"), "game " + offered(game, "version") + "\n");
    EXPECT_THAT(read_file(game_dir + "/Varnhold.exe").value_or(""), ::testing::HasSubstr("game started"));

    // A launcher killed mid-unpack leaves nothing behind that holds the next install off.
    fs::create_directories(demo_dir);
    {
        OpenGate gate(demo_dir);
        ASSERT_TRUE(gate.error().empty()) << gate.error();
        vh::test::Runner killed({request_line("download_demo", demo)}, args);
        ASSERT_TRUE(gate.hold_first_open_of(killed.pid())) << "the launcher never began to unpack";
        ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
        gate.release();
        EXPECT_EQ(killed.finish().exit_code, -1);
    }
    EXPECT_EQ(vh::json::write(call(service.base(), "download_demo", demo).answer), R"({"id":1,"ok":null})");
    EXPECT_EQ(read_file(demo_dir + "/data/version.txt"), "demo " + offered(demo, "version") + "\n");
}

TEST_F(InstallRoad, LaunchersWithTheirOwnTemporaryFoldersNeverInstallIntoOneFolderAtOnce) {
    vh::test::LocalWebService service({});
    ASSERT_FALSE(service.base().empty());
    const std::vector<std::string> args{"--api-base", service.base()};
    const auto game = install_args(*call(service.base(), "check_update").answer.find("ok"), "latest_version");
    // The demo's build offered as a game build: every file of it differs from the game's.
    const auto other_build = install_args(*call(service.base(), "check_demo").answer.find("ok"), "version");
    const std::string game_dir = data_dir() + "/ua.varnhold.launcher/game";
    const std::string first_tmp = root() + "/tmp-first";
    const std::string second_tmp = root() + "/tmp-second";
    for (const auto& dir : {game_dir, first_tmp, second_tmp}) fs::create_directories(dir);

    OpenGate gate(game_dir);
    if (!gate.error().empty()) {
        GTEST_SKIP() << "cannot stop a launcher at its first unpacked file: fanotify permission events are "
                        "not available here ("
                     << gate.error() << ")";
    }
    set_env("TMPDIR", first_tmp);
    vh::test::Runner first({request_line("download_update", game)}, args);
    ASSERT_TRUE(gate.hold_first_open_of(first.pid())) << "the first launcher never began to unpack";
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    gate.release();
    ASSERT_TRUE(first.wait_stopped());

    // The same player's state and install folder, but a temporary folder of its own.
    set_env("TMPDIR", second_tmp);
    const auto second = call(service.base(), "download_update", other_build);
    EXPECT_EQ(vh::json::write(second.answer), R"({"err":"another install is already running","id":1})");
    EXPECT_TRUE(second.events.empty());
    EXPECT_TRUE(fs::is_empty(second_tmp)) << "the refused install wrote its archive";

    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    const auto done = first.finish();
    EXPECT_EQ(done.exit_code, 0);
    ASSERT_FALSE(done.lines.empty());
    EXPECT_EQ(done.lines.back(), R"({"id":1,"ok":null})");

    // The first build, whole, and nothing of the other.
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(game_dir)) {
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), game_dir).string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"Varnhold.exe", "data/levels.dat", "data/version.txt"}));
    EXPECT_EQ(read_file(game_dir + "/data/version.txt"), "game " + offered(game, "version") + "\n");
    EXPECT_THAT(read_file(game_dir + "/Varnhold.exe").value_or(""), ::testing::HasSubstr("game started"));
    EXPECT_EQ(read_file(game_dir + "/data/levels.dat"), levels_of("game"));
    const auto report = call(service.base(), "get_state");
    EXPECT_EQ(text(*report.answer.find("ok"), "installed_version"), offered(game, "version"));
}

// The player's temporary folder shared with a second user made for the test, as /tmp is shared.
class SharedTemp : public InstallRoad {
protected:
    void SetUp() override {
        InstallRoad::SetUp();
        if (other_.skip_reason()) GTEST_SKIP() << *other_.skip_reason();
        fs::permissions(root(), fs::perms(0755));  // so the other user reaches the temporary folder
        write_file(victim(), "the player's notes");
    }

    std::string shared_archive() const { return tmp_dir() + "/varnhold_update.zip"; }
    // The player's folder, named for the test's user (steps of the other user's see another uid).
    std::string own_folder() const { return tmp_dir() + "/ua.varnhold.launcher-" + std::to_string(player_); }
    std::string victim() const { return home() + "/notes.txt"; }
    std::string game_dir() const { return data_dir() + "/ua.varnhold.launcher/game"; }
    // A build of the other user's, which must never be installed.
    static std::string their_build() { return vh::test::make_zip({{.name = "Varnhold.exe", .data = "their program"}}); }

    // Runs a step as the other user; what went wrong, or nothing.
    std::string as_other(const std::function<std::string()>& step) {
        return vh::testing::AsUser(other_.uid(), other_.gid(), step).join();
    }

    vh::testing::ThrowawayUser other_;
    uid_t player_ = ::geteuid();
};

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

TEST_F(SharedTemp, NothingThatAnotherUserPlantsIsOpenedOrWrittenThrough) {
    fs::permissions(tmp_dir(), fs::perms(01777));
    vh::test::LocalWebService service({});
    ASSERT_FALSE(service.base().empty());
    const auto game = install_args(*call(service.base(), "check_update").answer.find("ok"), "latest_version");
    const std::string their_folder = tmp_dir() + "/theirs";
    const std::string theirs = their_build();
    struct Case {
        const char* what;
        std::function<std::string()> plant;  // run as the other user: what went wrong, or nothing
        std::string answer;
        std::function<std::string()> left;  // what stands there afterwards
        std::string expected_left;
    };
    const std::string ok = R"({"id":1,"ok":null})";
    const std::string denied = R"x({"err":"Permission denied (os error 13)","id":1})x";
    const Case cases[] = {
        {"a named pipe at the archive's name",
         [&] { return ::mkfifo(shared_archive().c_str(), 0666) == 0 ? "" : failed("mkfifo"); }, ok,
         [&] { return fs::is_fifo(shared_archive()) ? "a pipe" : "gone"; }, "a pipe"},
        {"a file of theirs at the archive's name",
         [&] {
             write_file(shared_archive(), theirs);
             return read_file(shared_archive()) == theirs ? "" : "could not write their file";
         },
         ok, [&] { return read_file(shared_archive()) == theirs ? "their file" : "changed"; }, "their file"},
        // This system lets only a file's owner link it (fs.protected_hardlinks), so the test makes
        // the link; where the system does not ask, the other user could.
        {"a second name of the player's file at the archive's name", nullptr, ok,
         [&] { return read_file(victim()) == "the player's notes" ? "kept" : "overwritten"; }, "kept"},
        {"the player's own folder, made by them first",
         [&] { return ::mkdir(own_folder().c_str(), 0777) == 0 ? "" : failed("mkdir"); }, denied,
         [&] { return fs::is_empty(own_folder()) ? "empty" : "written to"; }, "empty"},
        {"a link to a folder of theirs in place of the player's own folder",
         [&] {
             if (::mkdir(their_folder.c_str(), 0777) != 0) return failed("mkdir");
             return ::symlink(their_folder.c_str(), own_folder().c_str()) == 0 ? "" : failed("symlink");
         },
         denied, [&] { return fs::is_empty(their_folder) ? "empty" : "written to"; }, "empty"},
    };
    for (const Case& c : cases) {
        for (const auto& path : {shared_archive(), own_folder(), their_folder, game_dir()}) fs::remove_all(path);
        if (c.plant) {
            EXPECT_EQ(as_other(c.plant), "") << c.what;
        } else {
            ASSERT_EQ(::link(victim().c_str(), shared_archive().c_str()), 0);
        }
        EXPECT_EQ(vh::json::write(call(service.base(), "download_update", game).answer), c.answer) << c.what;
        EXPECT_EQ(c.left(), c.expected_left) << c.what;
        EXPECT_EQ(fs::exists(game_dir() + "/Varnhold.exe"), c.answer == ok) << c.what;
    }
}

TEST_F(SharedTemp, TheArchiveCannotBeSwappedWhereAnyoneMayRenameIt) {
    // No sticky bit: anyone who may write to the folder may rename what others put there.
    fs::permissions(tmp_dir(), fs::perms(0777));
    vh::test::LocalWebService service({"--slow", "200000"});
    ASSERT_FALSE(service.base().empty());
    const auto game = install_args(*call(service.base(), "check_update").answer.find("ok"), "latest_version");
    const std::string theirs = their_build();

    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    // The other user waits for the half-downloaded archive, moves it aside and puts theirs in its place.
    vh::testing::AsUser swapper(other_.uid(), other_.gid(), [&]() -> std::string {
        ::close(stop[1]);
        for (;;) {
            pollfd p{stop[0], POLLIN, 0};
            if (::poll(&p, 1, 2) != 0) return "";  // the install has answered
            struct stat st {};
            if (::lstat(shared_archive().c_str(), &st) != 0) continue;
            if (::rename(shared_archive().c_str(), (shared_archive() + ".aside").c_str()) != 0) return failed("rename");
            write_file(shared_archive(), theirs);
            return "";
        }
    });
    ::close(stop[0]);
    const auto install = call(service.base(), "download_update", game);
    ::close(stop[1]);
    EXPECT_EQ(swapper.join(), "");

    EXPECT_EQ(vh::json::write(install.answer), R"x({"err":"Permission denied (os error 13)","id":1})x");
    EXPECT_FALSE(fs::exists(game_dir() + "/Varnhold.exe")) << read_file(game_dir() + "/Varnhold.exe").value_or("");
    // Nothing of the install's was ever made where the other user could reach it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared_archive() + ".aside")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(own_folder())));
}

// Another user who can read the player's folders (a home made 0755, a temporary folder of the
// player's own made 0755) opens every lock file the player's launchers made and holds flock on it
// for as long as the test runs: the player's installs and folder choice still answer, and succeed.
TEST_F(SharedTemp, AnotherUserCanHoldNoneOfThePlayersLocks) {
    fs::permissions(tmp_dir(), fs::perms(0755));
    vh::test::LocalWebService service({});
    ASSERT_FALSE(service.base().empty());
    const auto game = install_args(*call(service.base(), "check_update").answer.find("ok"), "latest_version");
    const std::string picked = root() + "/picked";
    const std::vector<std::string> pick_args{"--api-base", service.base(), "--pick-folder", picked};
    const std::string state_dir = config_dir() + "/ua.varnhold.launcher";
    const std::vector<std::string> locks{state_dir + "/launcher.json.lock", state_dir + "/varnhold_install.lock",
                                         tmp_dir() + "/varnhold_update.zip.lock"};
    const std::string ok = R"({"id":1,"ok":null})";
    const std::string picked_answer = vh::json::write(vh::json::Object{{"id", 1}, {"ok", picked}});
    auto use_every_lock = [&] {
        EXPECT_EQ(vh::json::write(call(service.base(), "download_update", game).answer), ok);
        const auto pick = vh::test::run_cmd({request_line("pick_install_dir", {})}, pick_args);
        EXPECT_EQ(pick.lines, std::vector<std::string>{picked_answer});
    };
    use_every_lock();

    // Lock files that an earlier launcher left readable by others are closed to them at their next use.
    for (const auto& lock : locks) {
        ASSERT_TRUE(fs::exists(lock)) << lock;
        fs::permissions(lock, fs::perms(0644));
    }
    use_every_lock();
    for (const auto& lock : locks) {
        struct stat st {};
        ASSERT_EQ(::stat(lock.c_str(), &st), 0) << lock;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << lock;
    }

    int ready[2];
    int stop[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    vh::testing::AsUser holder(other_.uid(), other_.gid(), [&]() -> std::string {
        ::close(ready[0]);
        ::close(stop[1]);
        std::string held;
        for (const auto& lock : locks) {
            const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) held += lock + " ";
        }
        (void)!::write(ready[1], held.data(), held.size());
        ::close(ready[1]);
        char end = 0;
        (void)!::read(stop[0], &end, 1);  // holds every lock it got until the test is done
        return "";
    });
    ::close(ready[1]);
    ::close(stop[0]);
    std::string held;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ready[0], buffer, sizeof buffer)) > 0;) held.append(buffer, static_cast<std::size_t>(n));
    ::close(ready[0]);

    EXPECT_EQ(vh::json::write(call(service.base(), "download_update", game).answer), ok) << "held: " << held;
    EXPECT_TRUE(fs::exists(picked + "/Varnhold.exe"));
    const auto pick = vh::test::run_cmd({request_line("pick_install_dir", {})}, pick_args);
    EXPECT_EQ(pick.lines, std::vector<std::string>{picked_answer}) << "held: " << held;
    ::close(stop[1]);
    EXPECT_EQ(holder.join(), "");
}

// A lock file that another user made is never used: the step that needs it fails with the
// system's text and nothing is installed or recorded.
TEST_F(SharedTemp, ALockFileOfAnotherUsersIsNeverUsed) {
    fs::permissions(tmp_dir(), fs::perms(0755));
    vh::test::LocalWebService service({});
    ASSERT_FALSE(service.base().empty());
    const auto game = install_args(*call(service.base(), "check_update").answer.find("ok"), "latest_version");
    const std::string state_dir = config_dir() + "/ua.varnhold.launcher";
    const std::string denied = R"x({"err":"Permission denied (os error 13)","id":1})x";
    for (const std::string lock : {"varnhold_install.lock", "launcher.json.lock"}) {
        fs::remove_all(state_dir);
        fs::remove_all(game_dir());
        fs::create_directories(state_dir);
        write_file(state_dir + "/" + lock, "");
        ASSERT_EQ(::chown((state_dir + "/" + lock).c_str(), other_.uid(), other_.gid()), 0);
        const auto install = call(service.base(), "download_update", game);
        EXPECT_EQ(vh::json::write(install.answer), denied) << lock;
        EXPECT_EQ(fs::exists(game_dir() + "/Varnhold.exe"), lock == "launcher.json.lock") << lock;
        EXPECT_FALSE(fs::exists(state_dir + "/launcher.json")) << lock;
    }
}

}  // namespace
