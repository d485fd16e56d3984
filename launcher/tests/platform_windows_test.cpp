// The Win32 platform layer: error texts, folders, text conversion, process start and search, the
// machine identifier, files opened relative to an open folder, and the packaging resources linked
// into the executables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace vh::platform {
namespace {

using ::testing::EndsWith;
using ::testing::Not;
using ::testing::StartsWith;

// Shorthand for to_wide, used to hand UTF-8 paths to the wide-character system calls.
std::wstring wide(std::string_view s) { return to_wide(s); }

// GoogleTest's regular expressions on Windows lack character classes; std::regex has them.
MATCHER_P(Matches, pattern, "matches " + std::string(pattern)) { return std::regex_match(arg, std::regex(pattern)); }

// Any message followed by the code in parentheses. The code may be negative, as an HRESULT or NT
// status cast to int can be.
const char* const kOsErrorText = ".+ \\(os error -?[0-9]+\\)";

// A fresh folder under the temporary folder, removed with its content at the end of the test.
class TempFolder {
public:
    // The process id keeps test processes apart, and counter gives each TempFolder within one
    // process its own name. A failed create is reported, but the object is still constructed.
    TempFolder() {
        static int counter = 0;
        path_ = join_path(temp_dir(), "vh-win-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                          std::to_string(++counter));
        EXPECT_TRUE(create_dirs(path_).has_value());
    }
    // The extended form, so that folders nested past MAX_PATH go too.
    ~TempFolder() { remove_tree(L"\\\\?\\" + wide(path_)); }
    const std::string& path() const { return path_; }

private:
    // Depth first: files are deleted and subfolders emptied before RemoveDirectoryW, which removes
    // only empty folders. Every failure is ignored, so the destructor never throws.
    static void remove_tree(const std::wstring& dir) {
        WIN32_FIND_DATAW entry;
        HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = entry.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring full = dir + L"\\" + name;
                if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove_tree(full);
                else DeleteFileW(full.c_str());
            } while (FindNextFileW(find, &entry));
            FindClose(find);
        }
        RemoveDirectoryW(dir.c_str());
    }
    std::string path_;
};

bool is_dir(const std::string& path) {
    const DWORD attrs = GetFileAttributesW(wide(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // old_ stays empty when the variable is unset or its value does not fit the 32768-character
    // buffer. In that case the destructor removes the variable by passing nullptr.
    ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
        wchar_t buffer[32768];
        const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
        if (n > 0 && n < 32768) old_ = std::wstring(buffer, n);
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

private:
    // Only the pointer is kept, so the name must outlive the object. Every caller passes a string
    // literal.
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

TEST(OsErrorText, SystemMessageTrimmedThenCode) {
    const std::string text = os_error_text(ERROR_FILE_NOT_FOUND);
    EXPECT_THAT(text, EndsWith(" (os error 2)"));
    // Strips " (os error 2)" to check the message on its own.
    const std::string message = text.substr(0, text.size() - std::strlen(" (os error 2)"));
    ASSERT_FALSE(message.empty());
    // The system message ends in a line break, which must be trimmed along with any blank before
    // the code suffix.
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << "the closing line break is trimmed: " << text;
    EXPECT_NE(message.back(), ' ');
}

TEST(OsErrorText, NtStatusComesFromNtdllWithTheFlagCleared) {
    // STATUS_ACCESS_VIOLATION carried as an HRESULT: the facility bit marks it as an NT status.
    const int code = static_cast<int>(0xC0000005u | 0x10000000u);
    const std::string text = os_error_text(code);
    // Windows' NTDLL.DLL carries a message table; Wine's does not, and then the fallback names the code.
    HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL");
    // This probe picks which of the two outcomes to expect, so the test passes whether or not the
    // loaded ntdll carries messages.
    const bool has_messages = FindResourceW(ntdll, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(11)) != nullptr;
    if (has_messages) {
        EXPECT_THAT(text, EndsWith(" (os error " + std::to_string(code) + ")"));
        EXPECT_THAT(text, Not(StartsWith("OS Error ")));
    } else {
        // The fallback names the code and the error that FormatMessageW itself reported.
        EXPECT_EQ(text, "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
                            std::to_string(ERROR_MR_MID_NOT_FOUND) + ")");
    }
}

TEST(OsErrorText, CodeWithoutMessageNamesFormatMessageFailure) {
    const int code = 0x2000BEEF;  // the customer bit: no system message can exist for it
    EXPECT_EQ(os_error_text(code), "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
                                       std::to_string(ERROR_MR_MID_NOT_FOUND) + ")");
}

TEST(OsErrorText, LastErrorIsTheThreadsOwn) {
    // SetLastError sets only this thread's value, and nothing may run between it and
    // last_os_error_text.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(last_os_error_text(), os_error_text(ERROR_ACCESS_DENIED));
    EXPECT_THAT(os_error_text(ERROR_ACCESS_DENIED), EndsWith(" (os error 5)"));
}

TEST(Folders, KnownFoldersAndTempAreAbsoluteExistingFolders) {
    const auto roaming = roaming_app_data_dir();
    const auto local = local_app_data_dir();
    ASSERT_TRUE(roaming.has_value());
    ASSERT_TRUE(local.has_value());
    // Both known folders and the temp folder must start with a drive letter and exist. temp_dir is
    // also expected to end in a backslash.
    for (const std::string& dir : {*roaming, *local, temp_dir()}) {
        EXPECT_THAT(dir, Matches("[A-Za-z]:\\\\.*")) << dir;
        EXPECT_TRUE(is_dir(dir)) << dir;
    }
    EXPECT_NE(*roaming, *local);
    EXPECT_THAT(temp_dir(), EndsWith("\\"));
}

TEST(Folders, JoinAddsOneBackslashOnlyWhereNeeded) {
    struct Case {
        std::string dir, name, joined;
    };
    // A trailing backslash or forward slash counts as a separator already there. Otherwise one
    // backslash is added. An empty folder gives the bare name.
    const Case cases[] = {
        {"C:\\Users\\p\\AppData", "ua.varnhold.launcher", "C:\\Users\\p\\AppData\\ua.varnhold.launcher"},
        {"C:\\Temp\\", "launcher.json", "C:\\Temp\\launcher.json"},
        {"C:/Temp/", "launcher.json", "C:/Temp/launcher.json"},
        {"game", "Varnhold.exe", "game\\Varnhold.exe"},
        {"", "Varnhold.exe", "Varnhold.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

TEST(Folders, CreateDirsWalksParentsAndAcceptsExisting) {
    TempFolder root;
    // The name mixes both slash kinds and holds non-ASCII letters. Each level must be split out
    // and created.
    const std::string deep = join_path(root.path(), "a\\b/c\\ünï");
    ASSERT_TRUE(create_dirs(deep).has_value());
    EXPECT_TRUE(is_dir(deep));
    EXPECT_TRUE(create_dirs(deep).has_value()) << "an existing folder is no failure";
    EXPECT_TRUE(create_dirs(deep + "\\").has_value());

    const std::string file = join_path(root.path(), "file");
    std::ofstream(wide(file).c_str()) << "x";
    const auto through_file = create_dirs(join_path(file, "sub"));
    ASSERT_FALSE(through_file.has_value());
    EXPECT_THAT(through_file.error(), Matches(kOsErrorText));
    const auto over_file = create_dirs(file);
    ASSERT_FALSE(over_file.has_value());
    // Creating over a file fails with code 183. Creating through a file as a parent only has to
    // give some system error text.
    EXPECT_THAT(over_file.error(), EndsWith("(os error 183)"));
}

TEST(Text, UnpairedSurrogatesBecomeReplacementCharacters) {
    struct Case {
        std::wstring in;
        std::string lossy;
        bool strict_ok;
    };
    // The lossy form turns each unpaired surrogate into U+FFFD, three bytes in UTF-8, while the
    // strict form fails. A valid pair becomes one four-byte character. Only strictly convertible
    // inputs are checked to round-trip through to_wide.
    const Case cases[] = {
        {L"C:\\Games\\Varnhold", "C:\\Games\\Varnhold", true},
        {L"\u00fcn\u20ac", "\xc3\xbcn\xe2\x82\xac", true},
        {std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDE00)}, "a\xf0\x9f\x98\x80", true},
        {std::wstring{L'a', wchar_t(0xD800), L'b'}, "a\xef\xbf\xbd" "b", false},
        {std::wstring{L'a', wchar_t(0xDC00)}, "a\xef\xbf\xbd", false},
        {std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd", false},
        {std::wstring{wchar_t(0xD800)}, "\xef\xbf\xbd", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_wide(c.in), c.lossy);
        EXPECT_EQ(from_wide_strict(c.in).has_value(), c.strict_ok);
        if (c.strict_ok) {
            EXPECT_EQ(to_wide(c.lossy), c.in);
        }
    }
    // An invalid byte becomes one U+FFFD. An encoded surrogate gives three, one per byte, so it
    // never decodes to a lone surrogate.
    EXPECT_EQ(to_wide("a\xff" "b"), L"a\uFFFDb");
    EXPECT_EQ(to_wide("\xed\xa0\x80"), L"\uFFFD\uFFFD\uFFFD") << "an encoded surrogate is not UTF-8";
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((wide(dir) + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") names.push_back(from_wide(name));
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Files, ReadFileGivesEveryByteOrTheOsErrorText) {
    TempFolder root;
    const std::string path = join_path(root.path(), "bytes \xc3\xbc.bin");
    const std::string bytes("line\r\nnext\n\0\x1a\xff", 14);  // no text-mode translation, no stop at ^Z
    ASSERT_TRUE(replace_file(path, bytes).has_value());
    // The bytes come back exactly, including CR LF, the NUL and the byte after it.
    EXPECT_EQ(read_file(path), bytes);
    ASSERT_TRUE(replace_file(path, "").has_value());
    EXPECT_EQ(read_file(path), "");

    // A missing file gives the system's file-not-found text, and a folder gives some other system
    // error text rather than content.
    EXPECT_EQ(read_file(join_path(root.path(), "missing")), std::unexpected(os_error_text(ERROR_FILE_NOT_FOUND)));
    const auto folder = read_file(root.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_THAT(folder.error(), Matches(kOsErrorText));
}

TEST(Files, ReplaceFileSwapsTheWholeContentAndLeavesNoTemporaries) {
    TempFolder root;
    const std::string path = join_path(root.path(), "launcher.json");
    ASSERT_TRUE(replace_file(path, "first").has_value()) << "a missing file is created";
    // 100000 bytes followed by two bytes: the file must be truncated, not overwritten in place.
    ASSERT_TRUE(replace_file(path, std::string(100'000, 'x')).has_value());
    ASSERT_TRUE(replace_file(path, "{}").has_value());
    EXPECT_EQ(read_file(path), "{}") << "a shorter content leaves nothing of the longer one";

    // A load that has the old file open makes the rename wait until it closes it, and reads the old
    // content whole through its handle.
    HANDLE reader = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::string seen;
    // The reader sleeps 50 ms, so replace_file is already running while the old file is open. It
    // then reads through its handle and closes it, which lets the replacement finish.
    std::thread load([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char buffer[8];
        DWORD got = 0;
        ReadFile(reader, buffer, sizeof buffer, &got, nullptr);
        seen.assign(buffer, got);
        CloseHandle(reader);
    });
    const auto over_open = replace_file(path, "{\"a\":1}");
    load.join();
    ASSERT_TRUE(over_open.has_value()) << over_open.error();
    EXPECT_EQ(seen, "{}");
    EXPECT_EQ(read_file(path), "{\"a\":1}");
    // Only the target is left. No temporary file remains, even after the replacement had to wait.
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"launcher.json"});
}

TEST(Files, FailedReplaceKeepsWhatWasThereAndLeavesNoTemporaries) {
    TempFolder root;
    const auto no_folder = replace_file(join_path(root.path(), "gone\\launcher.json"), "{}");
    // A missing parent folder gives the path-not-found text, and nothing is created.
    EXPECT_EQ(no_folder, std::unexpected(os_error_text(ERROR_PATH_NOT_FOUND)));

    const std::string folder = join_path(root.path(), "launcher.json");  // a folder where the file should be
    ASSERT_TRUE(create_dirs(folder).has_value());
    ASSERT_TRUE(replace_file(join_path(folder, "keep"), "x").has_value());
    const auto over_folder = replace_file(folder, "{}");
    ASSERT_FALSE(over_folder.has_value());
    EXPECT_THAT(over_folder.error(), Matches(kOsErrorText));
    EXPECT_TRUE(is_dir(folder));
    EXPECT_EQ(read_file(join_path(folder, "keep")), "x");
    // The folder and its content are untouched, and no temporary file is left beside it.
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"launcher.json"});
}

TEST(Files, PipesAndDevicesAreRefusedAtOnce) {
    // A pipe whose server never writes would keep a reading waiting for ever.
    const std::wstring name = L"\\\\.\\pipe\\vh-state-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // A pipe is refused with the invalid-function text before any read that could block.
    EXPECT_EQ(read_file(from_wide(name)), std::unexpected(os_error_text(ERROR_INVALID_FUNCTION)));
    CloseHandle(server);
    // The NUL device is refused the same way, for reading and for replacing.
    EXPECT_EQ(read_file("\\\\.\\NUL"), std::unexpected(os_error_text(ERROR_INVALID_FUNCTION)));
    EXPECT_EQ(replace_file("\\\\.\\NUL", "{}"), std::unexpected(os_error_text(ERROR_INVALID_FUNCTION)));
}

TEST(Files, AReadOnlyFileFailsTheSaveAndKeepsItsContent) {
    TempFolder root;
    const std::string path = join_path(root.path(), "launcher.json");
    ASSERT_TRUE(replace_file(path, "old").has_value());
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
    // A read-only file cannot be replaced. The attribute is cleared right after, so the content
    // check and TempFolder's delete can work.
    EXPECT_EQ(replace_file(path, "new"), std::unexpected(os_error_text(ERROR_ACCESS_DENIED)));
    SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"launcher.json"});
}

TEST(Files, ASaveKeepsTheFilesAttributesAndWritesThroughALink) {
    TempFolder root;
    const std::string path = join_path(root.path(), "launcher.json");
    ASSERT_TRUE(replace_file(path, "old").has_value());
    SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_HIDDEN);
    if ((GetFileAttributesW(wide(path).c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0) {  // Wine may keep no such mark
        ASSERT_TRUE(replace_file(path, "new").has_value());
        // After the replacement the hidden mark is still set.
        EXPECT_NE(GetFileAttributesW(wide(path).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
        EXPECT_EQ(read_file(path), "new");
    }

    const std::string real = join_path(root.path(), "real.json");
    const std::string link = join_path(root.path(), "link.json");
    ASSERT_TRUE(replace_file(real, "{}").has_value());
    // Creation may fail. The attribute check below decides whether the test goes on.
    CreateSymbolicLinkW(wide(link).c_str(), wide(real).c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD link_attrs = GetFileAttributesW(wide(link).c_str());
    if (link_attrs == INVALID_FILE_ATTRIBUTES || (link_attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "no symbolic links here (they need developer mode on Windows; Wine makes none)";
    }
    // Replacing through the link writes the target's content, and the link stays a link rather
    // than being swapped for a plain file.
    ASSERT_TRUE(replace_file(link, "through").has_value());
    EXPECT_EQ(read_file(real), "through");
    EXPECT_NE(GetFileAttributesW(wide(link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
}

TEST(Files, APathOrArgumentHoldingNulIsRefusedNotCut) {
    TempFolder root;
    const std::string kept = join_path(root.path(), "f");
    ASSERT_TRUE(replace_file(kept, "kept").has_value());
    // kept, then NUL, a backslash and x. A C string would stop at the NUL and name kept.
    const std::string cut = kept + std::string("\0\\x", 3);
    const auto invalid = std::unexpected(os_error_text(ERROR_INVALID_NAME));
    EXPECT_EQ(create_dirs(join_path(root.path(), "new") + std::string("\0\\x", 3)), invalid);
    EXPECT_FALSE(is_dir(join_path(root.path(), "new")));
    EXPECT_EQ(read_file(cut), invalid);
    EXPECT_EQ(replace_file(cut, "new"), invalid);
    const auto lock = lock_file(cut);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), invalid.error());
    EXPECT_EQ(read_file(kept), "kept");
    // A NUL in the program name or the working folder gives the invalid-name text.
    EXPECT_EQ(spawn_detached({"cmd" + std::string("\0x", 2), {"/c", "exit"}, std::nullopt}), invalid);
    EXPECT_EQ(spawn_detached({"cmd", {"/c", "exit"}, root.path() + std::string("\0x", 2)}), invalid);
    // A NUL inside an argument gives the invalid-parameter text instead.
    EXPECT_EQ(spawn_detached({"cmd", {"/c", std::string("exit\0 1", 7)}, std::nullopt}),
              std::unexpected(os_error_text(ERROR_INVALID_PARAMETER)));
}

TEST(Files, LockIsHeldUntilTheLastOwnerLetsGo) {
    TempFolder root;
    const std::string path = join_path(root.path(), "launcher.json.lock");
    auto first = lock_file(path);
    ASSERT_TRUE(first.has_value()) << first.error();
    FileLock held = std::move(*first);  // a moved-from lock releases nothing

    std::atomic<bool> released{false};
    std::atomic<bool> acquired_early{false};
    // The other thread blocks in lock_file until held is reset. acquired_early records whether it
    // got the lock before released was set.
    std::thread other([&] {
        auto second = lock_file(path);
        EXPECT_TRUE(second.has_value()) << (second ? "" : second.error());
        acquired_early = !released;
    });
    // The 50 ms give the other thread time to reach lock_file before the lock is dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // released is set before the lock is dropped, so a waiter that gets the lock only after the
    // release always sees it set.
    released = true;
    held = FileLock();
    other.join();
    EXPECT_FALSE(acquired_early) << "a second lock on the same file was granted while the first was held";

    const auto no_folder = lock_file(join_path(root.path(), "gone\\x.lock"));
    // A missing parent folder gives the path-not-found text, so the lock file is never created
    // along with its folders.
    EXPECT_EQ(no_folder, std::unexpected(os_error_text(ERROR_PATH_NOT_FOUND)));
}

TEST(Files, TryLockAnswersAtOnceWhileAnotherHandleHoldsTheLock) {
    TempFolder root;
    const std::string path = join_path(root.path(), "varnhold_update.zip.lock");
    {
        // held and the try below are separate handles in one process. The lock holds between
        // handles, not only between processes.
        auto held = lock_file(path);
        ASSERT_TRUE(held.has_value()) << held.error();
        const auto busy = try_lock_file(path);
        ASSERT_TRUE(busy.has_value()) << busy.error();
        EXPECT_FALSE(busy->has_value());
    }
    auto free = try_lock_file(path);
    ASSERT_TRUE(free.has_value()) << free.error();
    ASSERT_TRUE(free->has_value());
    // free's lock, held until the end of the test, keeps a second try waiting, just as a waited
    // lock does.
    const auto busy = try_lock_file(path);
    ASSERT_TRUE(busy.has_value()) << busy.error();
    EXPECT_FALSE(busy->has_value()) << "a lock taken without waiting holds others off too";
    EXPECT_EQ(try_lock_file(join_path(root.path(), "gone\\x.lock")),
              std::unexpected(os_error_text(ERROR_PATH_NOT_FOUND)));
}

TEST(Files, LockedReadChangeWriteFromThreadsLosesNothing) {
    TempFolder root;
    const std::string path = join_path(root.path(), "counter");
    constexpr int kThreads = 6, kEach = 25;
    // Each increment reads, adds one and saves while holding the lock. Without the lock, two
    // threads could read the same n and an increment would be lost, so the total must be exactly 6
    // × 25 = 150.
    auto increment = [&] {
        for (int i = 0; i < kEach; ++i) {
            const auto lock = lock_file(path + ".lock");
            if (!lock) {
                ADD_FAILURE() << lock.error();
                return;
            }
            const auto text = read_file(path);
            // The first thread to run finds no file and starts from 0.
            const int n = text ? std::stoi(*text) : 0;
            const auto saved = replace_file(path, std::to_string(n + 1));
            if (!saved) ADD_FAILURE() << saved.error();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(increment);
    for (auto& t : threads) t.join();
    EXPECT_EQ(read_file(path), std::to_string(kThreads * kEach));
    // The lock file is left after use, and replace_file leaves no temporary, so only these two
    // names remain.
    EXPECT_EQ(names_in(root.path()), (std::vector<std::string>{"counter", "counter.lock"}));
}

// The launcher's own folder: the echo child is built beside this test program.
std::string own_folder() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path(buffer, n);
    // Cuts the module path at the last slash of either kind and returns the folder as UTF-8.
    return from_wide(path.substr(0, path.find_last_of(L"\\/")));
}

// Starts the echo child and returns what it recorded: its current folder, then its arguments.
class EchoChild : public ::testing::Test {
protected:
    std::vector<std::string> run(SpawnRequest request) {
        // Each run gets a new output name from runs_, so a late child from an earlier run is never
        // read by a later one. VH_ECHO_OUT is set only during the spawn, and the child inherits it
        // when it starts.
        const std::string out = join_path(folder_.path(), "echo-" + std::to_string(++runs_) + ".out");
        ScopedEnv env(L"VH_ECHO_OUT", wide(out));
        auto started = spawn_detached(request);
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
        if (!started) return {};
        return wait_for(out);
    }

    // Polls every 10 ms, for up to two minutes, until the output can be opened. The child renames
    // the file into place only once it is complete, so the first successful open reads every
    // record. Each record ends in NUL.
    static std::vector<std::string> wait_for(const std::string& out) {
        // The child is not waited for by the launcher; the test waits for its renamed output file,
        // which a child Wine starts on a busy machine can take long to write.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(wide(out).c_str(), std::ios::binary);
            if (in) {
                std::stringstream all;
                all << in.rdbuf();
                std::vector<std::string> records;
                std::string record;
                for (const char c : all.str()) {
                    if (c == '\0') records.push_back(std::exchange(record, {}));
                    else record += c;
                }
                return records;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the child never wrote " << out;
        return {};
    }

    TempFolder folder_;
    int runs_ = 0;
};

TEST_F(EchoChild, EveryArgumentArrivesUnchanged) {
    // Each argument tests a quoting rule that CommandLineToArgvW must undo: blanks, empty and
    // blank-only arguments, quotes, and backslashes before a quote or at the end.
    const std::vector<std::string> args = {
        "plain",
        "two words",
        "",
        "tab\there",
        "quote\"inside",
        "\"",
        "trailing backslash\\",
        "C:\\Program Files\\Varnhold\\",
        "back\\\\\"slashes before a quote",
        "\\\\server\\share",
        "url.dll,FileProtocolHandler",
        "https://varnhold.ua/news?a=1&b=2 c%20d",
        "\xc3\xbcn\xc3\xaf \xe2\x82\xac \xf0\x9f\x98\x80",
        "  ",
    };
    const auto seen = run({"platform_windows_child", args, std::nullopt});
    // The first record is the child's working folder, so the arguments start at index 1.
    ASSERT_EQ(seen.size(), args.size() + 1);
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()), args);
}

TEST_F(EchoChild, WorkingFolderIsTheRequestedOne) {
    const std::string work = join_path(folder_.path(), "work dir");
    ASSERT_TRUE(create_dirs(work).has_value());
    const auto seen = run({"platform_windows_child", {}, work});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], work);
}

TEST_F(EchoChild, ProgramGivenByPathIsStartedAsItIs) {
    // Started by its full path, without a search.
    const auto seen = run({join_path(own_folder(), "platform_windows_child.exe"), {"x"}, std::nullopt});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], "x");
}

TEST_F(EchoChild, SearchSkipsTheCurrentFolderAndRelativePathEntries) {
    // A program planted in the current folder must never be found by its bare name.
    const std::string planted = join_path(folder_.path(), "vh_planted.exe");
    ASSERT_TRUE(CopyFileW(wide(join_path(own_folder(), "platform_windows_child.exe")).c_str(), wide(planted).c_str(),
                          FALSE));
    // The current folder is moved to the copy's folder for the first half only, and restored
    // before the second half.
    wchar_t old_cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, old_cwd);
    ASSERT_TRUE(SetCurrentDirectoryW(wide(folder_.path()).c_str()));
    {
        // Every entry here is ".", empty, relative, or the drive root, and none of them may lead
        // to the copy in the current folder.
        ScopedEnv path(L"PATH", L".;;relative\\dir;\\" );
        const auto started = spawn_detached({"vh_planted", {}, std::nullopt});
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), "program not found");
    }
    SetCurrentDirectoryW(old_cwd);

    // The same folder given as an absolute, quoted PATH entry is searched, with ".exe" appended.
    ScopedEnv path(L"PATH", L"C:\\nowhere;\"" + wide(folder_.path()) + L"\"");
    const auto seen = run({"vh_planted", {"found"}, std::nullopt});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], "found");
}

TEST(Spawn, FailuresAreReportedAsText) {
    const auto missing = spawn_detached({"vh-no-such-program-anywhere", {}, std::nullopt});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "program not found");

    TempFolder folder;
    const auto no_file = spawn_detached({join_path(folder.path(), "absent.exe"), {}, std::nullopt});
    ASSERT_FALSE(no_file.has_value());
    // A full path to a missing file gives the system's file-not-found code.
    EXPECT_THAT(no_file.error(), EndsWith(" (os error 2)"));

    // A folder named like a program is found by the launch rule but cannot be started.
    const std::string dir_exe = join_path(folder.path(), "tool.exe");
    ASSERT_TRUE(create_dirs(dir_exe).has_value());
    const auto a_folder = spawn_detached({dir_exe, {}, std::nullopt});
    ASSERT_FALSE(a_folder.has_value());
    EXPECT_THAT(a_folder.error(), Matches(kOsErrorText));
}

TEST(Spawn, SystemProgramsAreFoundInTheSystemFolders) {
    // "cmd" exists in every system folder; it exits at once with /c.
    EXPECT_TRUE(spawn_detached({"cmd", {"/c", "exit"}, std::nullopt}).has_value());
}

// MachineGuid lives in HKLM; the test sets it (a fresh Wine prefix lets it) and restores it after.
class MachineGuid : public ::testing::Test {
protected:
    void SetUp() override {
        // Opened in the 64-bit registry view. If the key cannot be opened for writing, the test is
        // skipped and key_ stays null, which TearDown checks.
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, nullptr, 0,
                            KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key_, nullptr) != ERROR_SUCCESS) {
            GTEST_SKIP() << "HKLM is not writable here";
        }
        DWORD size = 0;
        // The first query gets the size and type, and the second the bytes, so TearDown can put
        // back the exact old value.
        if (RegQueryValueExW(key_, L"MachineGuid", nullptr, &old_type_, nullptr, &size) == ERROR_SUCCESS) {
            old_.resize(size);
            RegQueryValueExW(key_, L"MachineGuid", nullptr, &old_type_, old_.data(), &size);
            had_old_ = true;
        }
    }
    void TearDown() override {
        if (key_ == nullptr) return;
        if (had_old_) RegSetValueExW(key_, L"MachineGuid", 0, old_type_, old_.data(), static_cast<DWORD>(old_.size()));
        else RegDeleteValueW(key_, L"MachineGuid");
        RegCloseKey(key_);
    }
    // The size given is the text's length in bytes with no terminator added, so a case that wants
    // a stored NUL includes L'\0' itself.
    void store(DWORD type, const std::wstring& text) {
        ASSERT_EQ(RegSetValueExW(key_, L"MachineGuid", 0, type, reinterpret_cast<const BYTE*>(text.data()),
                                 static_cast<DWORD>(text.size() * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    HKEY key_ = nullptr;
    DWORD old_type_ = 0;
    std::vector<BYTE> old_;
    bool had_old_ = false;
};

TEST_F(MachineGuid, StringValuesAreTrimmedOthersFallBack) {
    struct Case {
        DWORD type;
        std::wstring stored;
        std::string id;
    };
    // REG_SZ and REG_EXPAND_SZ are read as text and trimmed of whitespace and NULs, with no
    // expansion of %...%. A multi-string, a binary value, or text holding an unpaired surrogate
    // gives "unknown-machine".
    const Case cases[] = {
        {REG_SZ, std::wstring(L"0f1e2d3c-aaaa-bbbb-cccc-123456789abc") + L'\0', "0f1e2d3c-aaaa-bbbb-cccc-123456789abc"},
        {REG_SZ, std::wstring(L" abc") + L'\0' + L'\0', "abc"},
        {REG_SZ, L"\t\u3000\u00a0abc def\u2028\r\n", "abc def"},
        {REG_EXPAND_SZ, std::wstring(L"%SystemRoot%") + L'\0', "%SystemRoot%"},
        {REG_MULTI_SZ, std::wstring(L"abc") + L'\0' + L'\0', "unknown-machine"},
        {REG_BINARY, L"abc", "unknown-machine"},
        {REG_SZ, std::wstring{L'a', wchar_t(0xD800), L'b', L'\0'}, "unknown-machine"},
        {REG_SZ, std::wstring{L' ', wchar_t(0xDC00)}, "unknown-machine"},
    };
    for (const auto& c : cases) {
        store(c.type, c.stored);
        EXPECT_EQ(machine_id(), c.id) << "type " << c.type;
    }
}

TEST_F(MachineGuid, MissingValueFallsBack) {
    RegDeleteValueW(key_, L"MachineGuid");
    EXPECT_EQ(machine_id(), "unknown-machine");
}

// ---- files and folders opened relative to an open folder

// What open_folder or open_child gave, closed at the end.
class Held {
public:
    // Holds either an opened handle or the error text. The handle is closed on destruction only
    // when opening succeeded, and copying is deleted so it is closed once.
    explicit Held(std::expected<OpenedChild, std::string> opened) : opened_(std::move(opened)) {}
    ~Held() {
        if (opened_) CloseHandle(handle());
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // Returns "no failure" on success, so a test can compare against it and still see the error
    // text when the comparison fails.
    std::string failure() const { return opened_ ? std::string("no failure") : opened_.error(); }
    const OpenedChild& operator*() const { return opened_.value(); }
    HANDLE handle() const { return reinterpret_cast<HANDLE>(opened_.value().handle); }

private:
    std::expected<OpenedChild, std::string> opened_;
};

void write_to(const Held& file, std::string_view text) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.handle(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    EXPECT_EQ(written, text.size());
}

TEST(OpenChild, CreatesFoldersAndFilesAndTruncatesAFileThatIsThere) {
    TempFolder temp;
    Held top(open_folder(temp.path()));
    ASSERT_EQ(top.failure(), "no failure");
    Held a(open_child(*top, L"a", ChildKind::folder));
    ASSERT_EQ(a.failure(), "no failure");
    EXPECT_TRUE(is_dir(join_path(temp.path(), "a")));
    // A child's path is its parent's path, a backslash and the name.
    EXPECT_EQ((*a).path, (*top).path + L"\\a");
    const std::string file = join_path(join_path(temp.path(), "a"), "f\xc3\xbc.txt");
    {
        Held created(open_child(*a, L"f\u00fc.txt", ChildKind::file));
        ASSERT_EQ(created.failure(), "no failure");
        write_to(created, "a longer first text");
    }
    {
        Held again(open_child(*a, L"f\u00fc.txt", ChildKind::file));
        ASSERT_EQ(again.failure(), "no failure");
        // This second open truncates the file, so "short" is all that is left of the longer first
        // text.
        write_to(again, "short");
    }
    EXPECT_EQ(read_file(file), "short");
    // Folders and files are found whatever the letter case, as Windows finds them.
    Held upper(open_child(*top, L"A", ChildKind::folder));
    ASSERT_EQ(upper.failure(), "no failure");
    {
        Held other_case(open_child(*upper, L"F\u00fc.TXT", ChildKind::file));
        ASSERT_EQ(other_case.failure(), "no failure");
        write_to(other_case, "upper");
    }
    EXPECT_EQ(read_file(file), "upper");
}

// A relative name has no MAX_PATH: each step names one component.
TEST(OpenChild, ReachesPastMaxPath) {
    TempFolder temp;
    // Each level is held through a unique_ptr, and moving in the next one closes the parent's
    // handle. Only one folder handle is open at a time.
    auto current = std::make_unique<Held>(open_folder(temp.path()));
    std::string path = temp.path();
    for (int depth = 0; depth < 60; ++depth) {
        auto next = std::make_unique<Held>(open_child(**current, L"deeper", ChildKind::folder));
        ASSERT_EQ(next->failure(), "no failure") << depth;
        current = std::move(next);
        path = join_path(path, "deeper");
    }
    // Sixty "deeper" levels with their separators must go past MAX_PATH characters, or the test
    // would prove nothing.
    ASSERT_GT(path.size(), MAX_PATH);
    {
        Held file(open_child(**current, L"end.txt", ChildKind::file));
        ASSERT_EQ(file.failure(), "no failure");
        write_to(file, "deep");
    }
    // Read through the extended-length prefix, because the plain path is too long for it.
    EXPECT_EQ(read_file("\\\\?\\" + join_path(path, "end.txt")), "deep");
}

TEST(OpenChild, WhatIsNotThereOrOfTheWrongKindFailsWithTheSystemsText) {
    TempFolder temp;
    // A missing folder gives file-not-found, a file opened as a folder gives the directory-name
    // text, and a NUL gives the invalid-name text.
    EXPECT_EQ(Held(open_folder(join_path(temp.path(), "missing"))).failure(), os_error_text(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(replace_file(join_path(temp.path(), "plain"), "x").has_value());
    EXPECT_EQ(Held(open_folder(join_path(temp.path(), "plain"))).failure(), os_error_text(ERROR_DIRECTORY));
    EXPECT_EQ(Held(open_folder(temp.path() + std::string("\0x", 2))).failure(), os_error_text(ERROR_INVALID_NAME));

    Held top(open_folder(temp.path()));
    ASSERT_EQ(top.failure(), "no failure");
    EXPECT_EQ(Held(open_child(*top, L"plain", ChildKind::folder)).failure(), os_error_text(ERROR_DIRECTORY));
    // A missing child folder is created.
    EXPECT_EQ(Held(open_child(*top, L"dir", ChildKind::folder)).failure(), "no failure");
    // Opening a folder as a file is denied, and the plain file's content is unchanged by the
    // failed folder open.
    EXPECT_EQ(Held(open_child(*top, L"dir", ChildKind::file)).failure(), os_error_text(ERROR_ACCESS_DENIED));
    EXPECT_EQ(read_file(join_path(temp.path(), "plain")), "x");
}

}  // namespace
}  // namespace vh::platform

namespace vh::platform {
namespace {

// The packaging resources, read back the way Explorer and the loader read them. The module is this
// test program (linked with the same resources) or the file named by VH_RESOURCE_EXE.
class Resources : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t path[MAX_PATH];
        const DWORD n = GetEnvironmentVariableW(L"VH_RESOURCE_EXE", path, MAX_PATH);
        // An empty VH_RESOURCE_EXE, or one that does not fit MAX_PATH, falls back to this program.
        if (n > 0 && n < MAX_PATH) {
            file_ = path;
        } else {
            GetModuleFileNameW(nullptr, path, MAX_PATH);
            file_ = path;
        }
        // Loaded only as data and an image resource, so none of its code runs.
        module_ = LoadLibraryExW(file_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << from_wide(file_);
    }
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    // An empty view when the resource is missing. The view points into the loaded module and is
    // valid until TearDown frees it.
    std::string_view resource(LPCWSTR name, LPCWSTR type) const {
        HRSRC found = FindResourceW(module_, name, type);
        if (found == nullptr) return {};
        HGLOBAL loaded = LoadResource(module_, found);
        return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module_, found)};
    }

    std::wstring file_;
    HMODULE module_ = nullptr;
};

#pragma pack(push, 2)
// Packed to 2 so that one entry is 14 bytes, matching the entries that follow a 6-byte header of
// three WORDs.
struct GroupEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST_F(Resources, IconGroup32512HoldsSixPngImages) {
    const auto group = resource(MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));
    ASSERT_GE(group.size(), 6u);
    WORD header[3];
    std::memcpy(header, group.data(), sizeof(header));
    // After the reserved word come the type and the image count.
    EXPECT_EQ(header[1], 1) << "an icon, not a cursor";
    ASSERT_EQ(header[2], 6);
    // With six entries the group must be exactly 6 + 6 × 14 = 90 bytes.
    ASSERT_EQ(group.size(), 6 + 6 * sizeof(GroupEntry));
    std::vector<int> sizes;
    for (int i = 0; i < 6; ++i) {
        GroupEntry e;
        std::memcpy(&e, group.data() + 6 + i * sizeof(GroupEntry), sizeof(e));
        // A width byte of 0 stands for 256.
        sizes.push_back(e.width == 0 ? 256 : e.width);
        EXPECT_EQ(e.width, e.height);
        EXPECT_EQ(e.bit_count, 32);
        const auto image = resource(MAKEINTRESOURCEW(e.id), MAKEINTRESOURCEW(3));
        ASSERT_EQ(image.size(), e.bytes);
        ASSERT_GE(image.size(), 24u);
        EXPECT_EQ(image.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << "image " << i;
        const auto* p = reinterpret_cast<const unsigned char*>(image.data());
        // The PNG width is the big-endian 32-bit value at offset 16: the 8-byte signature and the
        // IHDR chunk's length and type come before it.
        const auto png_width = (p[16] << 24) | (p[17] << 16) | (p[18] << 8) | p[19];
        EXPECT_EQ(png_width, sizes.back());
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128, 256}));
}

TEST_F(Resources, VersionBlockNamesTheProduct) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file_.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(file_.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // MAKELONG(1, 0) puts 1 in the low word and 0 in the high one, so the version is 0.1, matching
    // the "0.1.0" strings below.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0));
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 0));
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileFlags, 0u);

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
    // One translation is two WORDs, 4 bytes. The code page 1200 is 0x04b0, which gives the
    // "000004b0" block queried below.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0);
    EXPECT_EQ(translation[1], 1200);

    const std::pair<const wchar_t*, const char*> strings[] = {
        {L"CompanyName", "varnhold"}, {L"FileDescription", "Varnhold"}, {L"FileVersion", "0.1.0"},
        {L"ProductName", "Varnhold"}, {L"ProductVersion", "0.1.0"},
    };
    for (const auto& [key, expected] : strings) {
        wchar_t* value = nullptr;
        const std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + key;
        ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
            << from_wide(key);
        EXPECT_EQ(from_wide(value), expected);
    }
}

TEST_F(Resources, ManifestAsksForCommonControlsSixAndNothingElse) {
    const std::string manifest(resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)));
    ASSERT_FALSE(manifest.empty());
    for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                             "processorArchitecture=\"*\"", "publicKeyToken=\"6595b64144ccf1df\"", "language=\"*\""}) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
    // None of these keys may appear, so the manifest sets no execution level, no DPI mode and no
    // list of supported systems.
    for (const char* absent : {"requestedExecutionLevel", "dpiAware", "dpiAwareness", "supportedOS"}) {
        EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;
    }
}

}  // namespace
}  // namespace vh::platform

#include "state.hpp"

namespace vh {
namespace {

// launcher.json in the real roaming folder; a state file that was there before is put back afterwards.
class StateFileOnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        // value() throws if no path can be found. The text of a file already there is kept so
        // TearDown can restore it, or delete the file when there was none.
        path_ = state_file_path().value();
        ASSERT_THAT(path_, ::testing::EndsWith("\\ua.varnhold.launcher\\launcher.json"));
        if (auto text = platform::read_file(path_)) before_ = *text;
    }
    void TearDown() override {
        if (before_) {
            EXPECT_TRUE(platform::replace_file(path_, *before_).has_value());
        } else {
            DeleteFileW(platform::to_wide(path_).c_str());
        }
    }
    std::string path_;

private:
    std::optional<std::string> before_;
};

// Windows folders survive the file with their backslashes doubled on disk.
TEST_F(StateFileOnWindows, BackslashFoldersRoundTrip) {
    AppState state;
    state.install_dir = "C:\\Games\\Varnhold \xc3\xbc\\";
    state.installed_version = "1.2.3";
    state.demo_install_dir = "\\\\server\\share\\demo";
    ASSERT_TRUE(save_state(state).has_value());
    // Each backslash is written doubled, as JSON escaping requires, so the UNC prefix's two
    // backslashes become four. The unset demo version is written as null.
    EXPECT_EQ(platform::read_file(path_),
              "{\n  \"install_dir\": \"C:\\\\Games\\\\Varnhold \xc3\xbc\\\\\",\n  \"installed_version\": \"1.2.3\",\n"
              "  \"demo_install_dir\": \"\\\\\\\\server\\\\share\\\\demo\",\n  \"demo_installed_version\": null\n}");
    EXPECT_EQ(load_state(), state);
}

// Changes from several threads all land, and a load meanwhile meets one whole record or another,
// never a partly written file (which would read as the all-absent record).
TEST_F(StateFileOnWindows, OverlappingUpdatesLoseNothingAndLoadsNeverMeetAPartialFile) {
    AppState start;
    // A 200000-character install_dir makes each save long, which widens the window in which a load
    // could meet a half-written file.
    start.install_dir = "C:\\" + std::string(200'000, 'g');
    start.installed_version = "0";
    ASSERT_TRUE(save_state(start).has_value());

    constexpr int kThreads = 4, kEach = 15;
    std::atomic<bool> stop{false};
    // Only the reader thread changes partial, and it is read only after join.
    int partial = 0;
    std::thread reader([&] {
        while (!stop) {
            // A load of a partly written file would give a different install_dir, and that is
            // counted.
            if (load_state().install_dir != start.install_dir) ++partial;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([] {
            for (int i = 0; i < kEach; ++i) {
                // update_state loads, changes and saves as one step, so 4 threads × 15 increments
                // must end at exactly 60.
                const auto done = update_state([](AppState& s) {
                    s.installed_version = std::to_string(std::stoi(s.installed_version.value_or("0")) + 1);
                });
                if (!done) ADD_FAILURE() << done.error();
            }
        });
    }
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    EXPECT_EQ(partial, 0);
    EXPECT_EQ(load_state().installed_version, std::to_string(kThreads * kEach));
    EXPECT_EQ(load_state().install_dir, start.install_dir);
}

}  // namespace
}  // namespace vh
