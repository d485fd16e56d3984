/*
 * Tests the POSIX platform layer: choosing folders from XDG, HOME and TMPDIR, joining paths,
 * building error text from errno, creating folders, refusing paths that hold a NUL byte, advisory
 * lock files and their mode, detached process starts, and choosing the machine id. Most fixtures
 * derive from EnvFixture. Each test writes under its root() folder and calls set_env with nullopt
 * where a variable must be unset. Spawn tests run a small shell recorder that writes its fields to
 * $VH_RECORD, and each test polls for that file. Spawn also saves and restores the working folder
 * around tests that chdir.
 */
#include "platform/platform.hpp"

#include "support/env_fixture.hpp"
#include "support/other_user.hpp"
#include "support/patience.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vh::platform {
namespace {

namespace fs = std::filesystem;

// ---- folders -------------------------------------------------------------------------------

struct FolderCase {
    // The same value goes into both XDG_CONFIG_HOME and XDG_DATA_HOME, so one case checks the
    // roaming and the local folder at once.
    std::optional<std::string> xdg;   // the XDG variable; "$ROOT" is replaced by the fixture root
    std::optional<std::string> home;
    // The result expected for both folders. nullopt means both lookups must give nothing. A "$SUB"
    // in it marks where each folder's own fallback below HOME is put.
    std::optional<std::string> expected;
};

class Folders : public vh::testing::EnvFixture, public ::testing::WithParamInterface<FolderCase> {
protected:
    // An absent value stays absent, so set_env can unset the variable. Only the first "$ROOT" is
    // replaced, and no case holds two. Example: with root "/tmp/r", "$ROOT/h/" becomes
    // "/tmp/r/h/".
    std::optional<std::string> expand(const std::optional<std::string>& s) {
        if (!s) return s;
        std::string out = *s;
        if (auto at = out.find("$ROOT"); at != std::string::npos) out.replace(at, 5, root());
        return out;
    }
};

TEST_P(Folders, RoamingAndLocalFollowTheXdgRules) {
    const FolderCase& c = GetParam();
    set_env("HOME", expand(c.home));
    set_env("XDG_CONFIG_HOME", expand(c.xdg));
    set_env("XDG_DATA_HOME", expand(c.xdg));
    // Builds the expected path for one folder. For the case {unset, "$ROOT/h", "$ROOT/h/$SUB"},
    // roaming expects root()+"/h/.config" and local expects root()+"/h/.local/share". A case whose
    // expected value has no $SUB expects the same path for both.
    const auto expected_for = [&](std::string_view fallback) -> std::optional<std::string> {
        if (!c.expected) return std::nullopt;
        std::string e = *expand(c.expected);
        if (auto at = e.find("$SUB"); at != std::string::npos) e.replace(at, 4, fallback);
        return e;
    };
    EXPECT_EQ(roaming_app_data_dir(), expected_for(".config"));
    EXPECT_EQ(local_app_data_dir(), expected_for(".local/share"));
}

// Each case reads {xdg, home, expected}. An XDG value with a trailing slash is returned as given.
// A HOME with a trailing slash must not double the separator before the fallback. A relative HOME,
// or both variables unset, or an empty HOME with a relative XDG value, gives no folder at all.
INSTANTIATE_TEST_SUITE_P(
    Platform, Folders,
    ::testing::Values(FolderCase{"$ROOT/x", "$ROOT/h", "$ROOT/x"},       // the XDG value wins
                      FolderCase{std::nullopt, "$ROOT/h", "$ROOT/h/$SUB"},  // unset: below HOME
                      FolderCase{"", "$ROOT/h", "$ROOT/h/$SUB"},            // empty: ignored
                      FolderCase{"rel/x", "$ROOT/h", "$ROOT/h/$SUB"},       // relative: ignored
                      FolderCase{"$ROOT/x", std::nullopt, "$ROOT/x"},
                      FolderCase{"$ROOT/h/", "$ROOT/h", "$ROOT/h/"},
                      FolderCase{"$ROOT/x", "$ROOT/h/", "$ROOT/x"},
                      FolderCase{std::nullopt, "$ROOT/h/", "$ROOT/h/$SUB"},  // no doubled separator
                      FolderCase{std::nullopt, std::nullopt, std::nullopt},
                      FolderCase{std::nullopt, "relative-home", std::nullopt},
                      FolderCase{"rel", "", std::nullopt}));

class TempFolder : public vh::testing::EnvFixture {};

// TMPDIR is used only when it is absolute. Unset, empty and relative values all fall back to /tmp.
// The streamed value names the failing case, with "(unset)" standing for nullopt.
TEST_F(TempFolder, AbsoluteTmpdirElseSlashTmp) {
    const struct {
        std::optional<std::string> tmpdir;
        std::string expected;
    } cases[] = {{"/var/x", "/var/x"}, {std::nullopt, "/tmp"}, {"", "/tmp"}, {"rel/tmp", "/tmp"}};
    for (const auto& c : cases) {
        set_env("TMPDIR", c.tmpdir);
        EXPECT_EQ(temp_dir(), c.expected) << c.tmpdir.value_or("(unset)");
    }
}

// An empty folder gives the bare name with no leading separator. The root "/" gets no second
// slash. Blanks inside the name are kept as they are.
TEST(JoinPath, AddsOneSeparatorOnlyWhereMissing) {
    const struct {
        std::string dir, name, expected;
    } cases[] = {{"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/", "b", "/b"}, {"", "b", "b"}, {"a", "b c", "a/b c"}};
    for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, c.name), c.expected);
}

// ---- errors and folders made -------------------------------------------------------------------

TEST(OsErrorText, SystemMessageThenCode) {
    // Each text is the C library's message for the code followed by " (os error N)". A code the
    // library does not know still gets its "Unknown error N" message before the suffix.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
    // last_os_error_text reads errno when it is called, so errno is set immediately before, with
    // no call in between that could change it.
    errno = ENOTDIR;
    EXPECT_EQ(last_os_error_text(), "Not a directory (os error 20)");
}

class CreateDirs : public vh::testing::EnvFixture {};

// A trailing slash, a path that already exists, and the existing root itself all count as success,
// so a caller never has to check before calling.
TEST_F(CreateDirs, MakesEveryMissingParentAndAcceptsExisting) {
    const std::string deep = root() + "/a/b/c/";
    ASSERT_TRUE(create_dirs(deep).has_value());
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(create_dirs(deep).has_value());
    EXPECT_TRUE(create_dirs(root()).has_value());
}

TEST_F(CreateDirs, ReportsTheFailureAsOsErrorText) {
    write_file(root() + "/file", "x");
    // Over a regular file the failure is EEXIST (17). With a file as a parent it is ENOTDIR (20).
    // Both come back as the os_error_text form.
    EXPECT_EQ(create_dirs(root() + "/file"), std::unexpected(std::string("File exists (os error 17)")));
    EXPECT_EQ(create_dirs(root() + "/file/sub"), std::unexpected(std::string("Not a directory (os error 20)")));
    fs::create_directory(root() + "/locked");
    // Only the read and search bits are left on the folder, so an ordinary user cannot add entries
    // to it.
    fs::permissions(root() + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
    // Runs as an ordinary user, because the root user would pass the missing write bit. The lambda
    // returns an empty string on the expected denial, and otherwise returns "created" or the other
    // error text it got instead.
    vh::testing::as_plain_user(root(), [&]() -> std::string {
        const auto made = create_dirs(root() + "/locked/x/y");
        if (made || made.error() != "Permission denied (os error 13)") return made ? "created" : made.error();
        return {};
    });
    // The denied call must leave nothing behind, not even the first missing level x.
    EXPECT_FALSE(fs::exists(root() + "/locked/x"));
}

TEST_F(CreateDirs, FileStepsRefuseAPathHoldingNulInsteadOfCuttingIt) {
    const std::string invalid = "Invalid argument (os error 22)";
    write_file(root() + "/f", "kept");
    // The path is root()+"/f", then NUL, then "/x". A C string would stop at the NUL and name the
    // existing file f, so each call below must refuse with EINVAL instead of acting on f.
    const std::string cut = root() + "/f" + std::string("\0/x", 3);
    // Cut at the NUL, this path would create "new". That folder must not appear.
    EXPECT_EQ(create_dirs(root() + "/new" + std::string("\0/x", 3)), std::unexpected(invalid));
    EXPECT_FALSE(fs::exists(root() + "/new"));
    EXPECT_EQ(vh::platform::read_file(cut), std::unexpected(invalid));
    EXPECT_EQ(replace_file(cut, "new"), std::unexpected(invalid));
    const auto lock = lock_file(cut);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), invalid);
    // f still holds its first content, which shows that replace_file did not write through the cut
    // path.
    EXPECT_EQ(read_file(root() + "/f"), "kept");
}

class TryLock : public vh::testing::EnvFixture {};

TEST_F(TryLock, AnswersAtOnceWhileAnotherHolderHasTheLockAndTakesItOnceTheHolderIsGone) {
    const std::string path = root() + "/varnhold_update.zip.lock";
    {
        // Takes a blocking lock for this scope. The try below is a second open of the same path in
        // the same process. It must answer at once with an empty optional, neither blocking nor
        // failing.
        auto waited = lock_file(path);
        ASSERT_TRUE(waited.has_value()) << waited.error();
        // try_lock_file returns an expected of an optional. The error is the text for an open
        // failure. An empty optional means another holder has the lock. A value is a lock now
        // held.
        const auto busy = try_lock_file(path);
        ASSERT_TRUE(busy.has_value()) << busy.error();
        EXPECT_FALSE(busy->has_value()) << "a second holder in the same process";
    }

    // Another process holds it until it is killed; the system then lets it go.
    int ready[2];
    // The pipe tells the parent that the child has tried the lock, so the parent's probe never
    // runs before the child holds it. O_CLOEXEC closes both ends across exec.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child answers 'y' only if it took the lock, then sleeps until it is killed. The only
    // release of its lock is the system's cleanup of a killed process.
    if (holder == 0) {
        const auto held = try_lock_file(path);
        const char answer = held && held->has_value() ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    // The probe runs while the child still holds the lock. The kill and the reap come before any
    // assertion, so a failed check cannot leave the child running.
    const auto busy = try_lock_file(path);
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_EQ(answer, 'y') << "the other process did not get the lock";
    ASSERT_TRUE(busy.has_value()) << busy.error();
    EXPECT_FALSE(busy->has_value()) << "a holder in another process";

    // Once the child is reaped the lock can be taken again. A missing parent folder gives ENOENT,
    // so the lock file is never created together with its folders.
    const auto free = try_lock_file(path);
    ASSERT_TRUE(free.has_value()) << free.error();
    EXPECT_TRUE(free->has_value());
    EXPECT_EQ(try_lock_file(root() + "/gone/x.lock"),
              std::unexpected(std::string("No such file or directory (os error 2)")));
}

// Returns the permission bits together with the set-id and sticky bits as four octal digits. For
// example, st_mode 0100600 gives "0600". lstat reports a symbolic link as itself, and any lstat
// failure gives "missing".
std::string lock_mode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

// Anyone who may open a lock file may flock it, read-only or not, and so hold the player's
// launchers off: a lock file is the player's alone, whatever the umask or an earlier launcher left.
TEST_F(TryLock, LockFilesAreThePlayersAloneAndAnotherUsersIsNeverUsed) {
    const mode_t old_mask = ::umask(0);  // the widest umask shows what the launcher itself asks for
    struct Case {
        const char* what;
        bool wait;
        std::optional<fs::perms> left;  // the mode an earlier launcher left, or no file
    };
    const Case cases[] = {
        {"made afresh by lock_file", true, std::nullopt},
        {"made afresh by try_lock_file", false, std::nullopt},
        {"left 0644, then lock_file", true, fs::perms(0644)},
        {"left 0666, then try_lock_file", false, fs::perms(0666)},
        {"left 0640, then lock_file", true, fs::perms(0640)},
    };
    // Each case starts from no file, or from a file left with the given mode. The call must end
    // with mode 0600 either way, so an existing file is narrowed, not only a new one. As the case
    // names say, wait true stands for lock_file and false for try_lock_file.
    for (const Case& c : cases) {
        const std::string path = root() + "/launcher.json.lock";
        fs::remove(path);
        if (c.left) {
            write_file(path, "");
            fs::permissions(path, *c.left);
        }
        const auto lock = vh::platform::take_lock(path, c.wait);
        ASSERT_TRUE(lock.has_value()) << c.what << ": " << lock.error();
        EXPECT_TRUE(lock->has_value()) << c.what;
        EXPECT_EQ(lock_mode(path), "0600") << c.what;
    }
    ::umask(old_mask);
}

TEST_F(TryLock, ALockFileOfAnotherUsersFailsWithTheSystemsText) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a lock file to another user needs root";
    const std::string theirs = root() + "/varnhold_install.lock";
    write_file(theirs, "");
    fs::permissions(theirs, fs::perms(0666));
    // The file now belongs to another user but is writable by anyone, so opening it as root would
    // succeed. The expected denial therefore comes from the check on the file's owner, not from
    // open permissions.
    ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
    const std::string denied = "Permission denied (os error 13)";
    EXPECT_EQ(try_lock_file(theirs), std::unexpected(denied));
    const auto waited = lock_file(theirs);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), denied);
    // The mode is unchanged, so a refused file is never chmodded.
    EXPECT_EQ(lock_mode(theirs), "0666") << "another user's file was changed";
}

// ---- spawning ----------------------------------------------------------------------------------

// A program that records its working folder and its arguments, NUL-separated, into $VH_RECORD,
// and whether descriptor 9 reached it.
constexpr std::string_view kRecorder =
    "#!/bin/sh\n"
    "{ printf '%s\\0' \"$VH_TAG\" \"$(pwd)\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done;"
    "  if [ -e /proc/$$/fd/9 ]; then printf 'fd9-open\\0'; else printf 'fd9-closed\\0'; fi;"
    "} > \"$VH_RECORD.part\" && /bin/mv \"$VH_RECORD.part\" \"$VH_RECORD\"\n";

// Unsets PATH for every test, so only tests that set PATH search it. Each child writes its record
// to $VH_RECORD under root().
class Spawn : public vh::testing::EnvFixture {
protected:
    void SetUp() override {
        EnvFixture::SetUp();
        record_ = root() + "/record";
        set_env("VH_RECORD", record_);
        set_env("PATH", std::nullopt);
        char buf[4096];
        // getcwd fails when the path does not fit the buffer, and the assertion then stops the
        // test.
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        saved_cwd_ = buf;
    }
    void TearDown() override {
        // The working folder is restored before the base TearDown, because a test that chdirs into
        // root() would otherwise leave later tests inside that folder.
        ASSERT_EQ(::chdir(saved_cwd_.c_str()), 0);
        // cleanup_ holds files written outside root(), such as the probe placed beside the test
        // binary.
        for (const std::string& path : cleanup_) fs::remove(path);
        EnvFixture::TearDown();
    }

    // Inserts a VH_TAG assignment right after the shebang line, so each copy records its own tag
    // first. For example, tag "rec" gives "#!/bin/sh\nVH_TAG='rec'\n{...". Without executable,
    // only the owner's read and write bits are set.
    void make_program(const std::string& path, std::string_view tag, bool executable = true) {
        std::string text(kRecorder);
        text.insert(text.find('\n') + 1, "VH_TAG='" + std::string(tag) + "'\n");
        write_file(path, text);
        fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    }

    // The recorded fields, once the child has written them.
    std::vector<std::string> wait_record() {
        // Polls every 5 ms until the record appears or kMustHappen passes. The script writes a
        // .part file and renames it, so once the file exists it is complete. On timeout the read
        // fails and an empty vector comes back, which the callers' size checks turn into failures.
        const auto deadline = std::chrono::steady_clock::now() + vh::test::kMustHappen;
        while (!fs::exists(record_) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::vector<std::string> fields;
        const auto data = read_file(record_);
        if (!data) return fields;
        std::string field;
        // Splits on NUL. Every field the script writes ends with one, so empty arguments survive
        // as empty fields.
        for (char ch : *data) {
            if (ch == '\0') {
                fields.push_back(field);
                field.clear();
            } else {
                field.push_back(ch);
            }
        }
        // Removed so that the next spawn in the same test waits for its own record, not the
        // previous one.
        fs::remove(record_);
        return fields;
    }

    std::string record_;
    std::string saved_cwd_;
    std::vector<std::string> cleanup_;
};

TEST_F(Spawn, ArgumentsArriveUnchanged) {
    const std::string program = root() + "/bin/rec";
    make_program(program, "rec");
    // Blanks, empty strings, quotes, backslashes, control characters, non-ASCII bytes, and text a
    // shell would expand ($HOME, *) must all reach the child byte for byte.
    const std::vector<std::string> args = {"plain", "with blank", "", "\"quoted\"", "it's", "back\\slash\\",
                                           "tab\there", "line\nbreak", "\xD0\x9A\xD0\xB8\xD1\x97\xD0\xB2", "$HOME", "*"};
    ASSERT_TRUE(spawn_detached({program, args, std::nullopt}).has_value());
    auto fields = wait_record();
    // The record is the tag, then the working folder, then each argument, then the fd9 line, which
    // is why the size is args.size() + 3. The slice below drops the first two fields and the last.
    ASSERT_EQ(fields.size(), args.size() + 3);
    EXPECT_EQ(fields[0], "rec");
    EXPECT_EQ(fields[1], saved_cwd_);  // the launcher's own folder when none is given
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 2, fields.end() - 1), args);
}

TEST_F(Spawn, WorkingFolderAndRelativeProgramPath) {
    fs::create_directories(root() + "/launcher-cwd/bin");
    fs::create_directories(root() + "/game");
    make_program(root() + "/launcher-cwd/bin/rec", "relative");
    ASSERT_EQ(::chdir((root() + "/launcher-cwd").c_str()), 0);
    // The program path is taken against the launcher's folder, not the child's new one.
    ASSERT_TRUE(spawn_detached({"bin/rec", {}, root() + "/game"}).has_value());
    auto fields = wait_record();
    ASSERT_GE(fields.size(), 2u);
    EXPECT_EQ(fields[0], "relative");
    EXPECT_EQ(fields[1], root() + "/game");
}

TEST_F(Spawn, NoLauncherDescriptorLeaksIntoTheChild) {
    // Descriptor 9 is opened without O_CLOEXEC, so it would reach the child through exec unless
    // spawn_detached closes it. The recorder checks /proc/$$/fd/9 to tell.
    const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 9), 9);
    const std::string program = root() + "/rec";
    make_program(program, "fd");
    const auto started = spawn_detached({program, {}, std::nullopt});
    ::close(9);
    ::close(fd);
    ASSERT_TRUE(started.has_value());
    auto fields = wait_record();
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields.back(), "fd9-closed");
}

TEST_F(Spawn, BareNameSearchOrder) {
    const std::string first = root() + "/p1", second = root() + "/p2", cwd = root() + "/cwd";
    for (const auto& d : {first, second, cwd}) fs::create_directories(d);
    // The process id in the name keeps any real program on the system from matching it.
    const std::string name = "vh-probe-" + std::to_string(::getpid());
    make_program(second + "/" + name, "second");
    make_program(cwd + "/" + name, "cwd");
    ASSERT_EQ(::chdir(cwd.c_str()), 0);

    // Never the current folder, whether PATH is unset, empty or names it relatively.
    for (const std::optional<std::string>& path : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                    std::optional<std::string>{".:cwd::"}}) {
        set_env("PATH", path);
        EXPECT_EQ(spawn_detached({name, {}, std::nullopt}), std::unexpected(std::string("program not found")));
    }

    // A PATH folder whose entry is a folder or a file without run bit is passed over.
    fs::create_directories(first + "/" + name);
    // "." and the empty entry must be skipped. In first, the entry with this name is a folder.
    // second holds the program that should run.
    set_env("PATH", ".::" + first + ":" + second);
    ASSERT_TRUE(spawn_detached({name, {}, std::nullopt}).has_value());
    EXPECT_EQ(wait_record().at(0), "second");
    fs::remove(first + "/" + name);
    make_program(first + "/" + name, "not-runnable", false);
    ASSERT_TRUE(spawn_detached({name, {}, std::nullopt}).has_value());
    EXPECT_EQ(wait_record().at(0), "second");

    // The first runnable PATH entry wins.
    make_program(first + "/" + name, "first");
    ASSERT_TRUE(spawn_detached({name, {}, std::nullopt}).has_value());
    EXPECT_EQ(wait_record().at(0), "first");

    // The launcher's own folder comes before PATH.
    const std::string own = fs::read_symlink("/proc/self/exe").parent_path().string() + "/" + name;
    // The file beside the test binary lies outside root(), so TearDown removes it through
    // cleanup_.
    cleanup_.push_back(own);
    make_program(own, "own");
    ASSERT_TRUE(spawn_detached({name, {}, std::nullopt}).has_value());
    EXPECT_EQ(wait_record().at(0), "own");
}

TEST_F(Spawn, FailuresComeBackAsText) {
    const std::string no_run_bit = root() + "/plain";
    make_program(no_run_bit, "x", false);
    const std::string program = root() + "/rec";
    make_program(program, "x");
    // Each request is {program, arguments, working folder}. A folder or a file without a run bit
    // gives EACCES. A missing program or working folder gives ENOENT. A bare name not found,
    // including the empty name, gives the fixed text.
    const struct {
        SpawnRequest request;
        std::string error;
    } cases[] = {
        {{root(), {}, std::nullopt}, "Permission denied (os error 13)"},
        {{no_run_bit, {}, std::nullopt}, "Permission denied (os error 13)"},
        {{root() + "/missing", {}, std::nullopt}, "No such file or directory (os error 2)"},
        {{program, {}, root() + "/no-such-folder"}, "No such file or directory (os error 2)"},
        {{"", {}, std::nullopt}, "program not found"},
        {{"vh-surely-not-a-program-anywhere", {}, std::nullopt}, "program not found"},
        // The system would cut each of these at the NUL and start something else.
        {{program + std::string("\0.x", 3), {}, std::nullopt}, "Invalid argument (os error 22)"},
        {{program, {"a", std::string("b\0c", 3)}, std::nullopt}, "Invalid argument (os error 22)"},
        {{program, {}, root() + std::string("\0/x", 3)}, "Invalid argument (os error 22)"},
        {{std::string("rec\0", 4), {}, std::nullopt}, "Invalid argument (os error 22)"},
    };
    // With real folders on PATH, the bare-name cases search real folders and still fail.
    set_env("PATH", "/usr/bin:/bin");
    for (const auto& c : cases) {
        EXPECT_EQ(spawn_detached(c.request), std::unexpected(c.error)) << c.request.program;
    }
    // A start that went ahead regardless would have left its record by the time its child ended.
    ASSERT_TRUE(vh::test::every_child_ended());
    EXPECT_FALSE(fs::exists(record_));
}

// This process's children, running or ended but not reaped.
int child_processes() {
    int count = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream children(task.path() / "children");
        int pid = 0;
        while (children >> pid) ++count;
    }
    return count;
}

TEST_F(Spawn, EndedChildrenAreReaped) {
    set_env("PATH", "/usr/bin:/bin");
    // "true" is found through the PATH set above. Each call returns without waiting for its child.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(spawn_detached({"true", {}, std::nullopt}).has_value());
    const auto deadline = std::chrono::steady_clock::now() + vh::test::kMustHappen;
    // A child that is never reaped stays listed as a zombie, so the list only empties when all are.
    while (child_processes() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(child_processes(), 0);
}

// ---- machine id --------------------------------------------------------------------------------

class MachineId : public vh::testing::EnvFixture {};

TEST_F(MachineId, FirstUsableFileTrimmed) {
    const std::string a = root() + "/a", b = root() + "/b", missing = root() + "/missing";
    // The first file, in the order given, whose content is non-empty and valid UTF-8 after
    // trimming whitespace and NULs, gives the id. Otherwise the id is "unknown-machine". Inner
    // blanks, as in "id x", are kept. The third path never exists, so a missing file is skipped
    // without error.
    const struct {
        std::optional<std::string> first;
        std::optional<std::string> second;
        std::string expected;
    } cases[] = {
        {"0123abcd\n", "other\n", "0123abcd"},
        {std::string(" 0123abcd\0\0", 11), std::nullopt, "0123abcd"},
        {"\t\xC2\xA0\xE3\x80\x80id x\xE2\x80\xA8\r\n", std::nullopt, "id x"},  // every Unicode space
        {std::nullopt, "dbus-id\n", "dbus-id"},
        {"", "dbus-id", "dbus-id"},               // an empty identifier file is not an identifier
        {" \n", std::nullopt, "unknown-machine"},
        {"bad \xFF utf8", "dbus-id", "dbus-id"},
        {std::nullopt, std::nullopt, "unknown-machine"},
    };
    for (const auto& c : cases) {
        fs::remove(a);
        fs::remove(b);
        if (c.first) write_file(a, *c.first);
        if (c.second) write_file(b, *c.second);
        EXPECT_EQ(machine_id_from({a, b, missing}), c.expected);
    }
    // The real id is only checked to be non-empty and the same on a second call.
    const std::string id = machine_id();
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id, machine_id());
}

}  // namespace
}  // namespace vh::platform
