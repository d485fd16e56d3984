// The build installer: stream the archive to a temporary file while hashing it, verify the digest,
// then unpack it entry by entry, never holding more than one buffer of it in memory.

#include "updater.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "crypto/sha256.hpp"
#include "platform/platform.hpp"
#include "state.hpp"
#include "zip/zip.hpp"

namespace vh {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kProgressEvent = "download-progress";
constexpr std::string_view kArchiveName = "varnhold_update.zip";
// Unpacked data goes to its file in writes of up to this size: few system calls, and blocks small
// enough to stay in the processor's cache between inflate writing them and the kernel copying them.
constexpr std::size_t kWriteBlock = 256 * 1024;

// Whatever stands at the archive's name is removed before a new archive is made there; a name
// that comes back that often is not ours to take.
constexpr int kArchiveAttempts = 3;

std::atomic<bool> g_install_running{false};

// One install runs at a time, for two reasons. Two installs into one folder would mix their
// builds, so a lock beside launcher.json keeps apart every launcher that shares the player's
// state, whatever its temporary folder. And every install of the user streams through the one
// temporary archive, which a second one would replace under the first, so a lock beside the
// archive keeps apart launchers that share it. A flag covers the threads of this process. The
// system drops both locks when the process ends, however it ends, so a killed launcher blocks nothing.
class InstallGuard {
public:
    InstallGuard() : held_(!g_install_running.exchange(true)) {
        if (!held_) return;
        if (!take(install_lock_path(), "", install_lock_)) return;
        auto folder = own_temp_dir();
        if (!folder) {
            archive_path_ = std::unexpected(folder.error());
            return;
        }
        archive_path_ = platform::join_path(*folder, kArchiveName);
        (void)take(*archive_path_, ".lock", archive_lock_);
    }
    ~InstallGuard() {
        archive_lock_ = platform::FileLock();
        install_lock_ = platform::FileLock();
        if (held_) g_install_running.store(false);
    }
    InstallGuard(const InstallGuard&) = delete;
    InstallGuard& operator=(const InstallGuard&) = delete;
    bool held() const { return held_; }
    // Where the archive goes, or why there is no place for it that only this install holds; the
    // reason is the answer of the step that creates the archive, so earlier failures come first.
    const std::expected<std::string, std::string>& archive_path() const { return archive_path_; }

private:
    // Takes the lock on `path` + `suffix` without waiting; false when the guard is not held or the
    // install cannot go on (the reason is then archive_path's).
    bool take(const std::expected<std::string, std::string>& path, std::string_view suffix, platform::FileLock& into) {
        if (!path) {
            archive_path_ = std::unexpected(path.error());
            return false;
        }
        auto lock = platform::try_lock_file(*path + std::string(suffix));
        if (!lock) {
            archive_path_ = std::unexpected(lock.error());
            return false;
        }
        if (!*lock) {
            held_ = false;
            g_install_running.store(false);
            return false;
        }
        into = std::move(**lock);
        return true;
    }

    bool held_;
    std::expected<std::string, std::string> archive_path_ = std::unexpected(std::string());
    platform::FileLock install_lock_;
    platform::FileLock archive_lock_;
};

// ---- file steps -------------------------------------------------------------------------------
// The rest of the installer sees only these: the temporary archive, written and read back, and
// the tree being unpacked into, which is never left through a link.

std::unexpected<std::string> last_os_failure() { return std::unexpected(platform::last_os_error_text()); }

// The folders of the tree being unpacked into that are open, keyed by the components below the
// install folder. Folders opened once stay open, so the entries of a folder cost no look-up of its
// parents, and an open folder keeps to the folder it was opened on even if its name is later
// replaced by a link.
template <class Folder>
class OpenFolders {
public:
    // The folder that `parts` names below `top`: the walk starts at the deepest folder of the chain
    // already open and opens the rest one by one with open_child(parent, name).
    template <class OpenChild>
    std::expected<const Folder*, std::string> walk(const Folder& top, std::span<const std::string> parts,
                                                   OpenChild&& open_child) {
        if (open_.size() + parts.size() > kMaxOpenFolders) open_.clear();
        // Keys are the components joined by "/", which no component holds; ends[i] closes the first i.
        std::string key;
        std::vector<std::size_t> ends{0};
        for (const std::string& part : parts) {
            key += '/';
            key += part;
            ends.push_back(key.size());
        }
        std::size_t depth = parts.size();
        const Folder* current = &top;
        for (; depth > 0; --depth) {
            if (const auto it = open_.find(key.substr(0, ends[depth])); it != open_.end()) {
                current = &it->second;
                break;
            }
        }
        for (; depth < parts.size(); ++depth) {
            std::expected<Folder, std::string> next = open_child(*current, parts[depth]);
            if (!next) return std::unexpected(std::move(next.error()));
            if (open_.size() < kMaxOpenFolders) {
                current = &open_.insert_or_assign(key.substr(0, ends[depth + 1]), std::move(*next)).first->second;
            } else {
                uncached_ = std::move(*next);  // a chain deeper than the cache holds: only its end stays open
                current = &uncached_;
            }
        }
        return current;
    }

private:
    // Well below the usual limit of 1,024 descriptors, whatever else the process holds open.
    static constexpr std::size_t kMaxOpenFolders = 128;
    std::unordered_map<std::string, Folder> open_;
    Folder uncached_;
};

#ifdef _WIN32

std::unexpected<std::string> os_failure(DWORD code) { return std::unexpected(platform::os_error_text(static_cast<int>(code))); }

class OutFile {
public:
    OutFile() = default;
    explicit OutFile(HANDLE h) : h_(h) {}
    OutFile(OutFile&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
    OutFile& operator=(OutFile&& other) noexcept {
        if (this != &other) {
            if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
            h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    ~OutFile() {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    }
    HANDLE handle() const { return h_; }

    std::expected<void, std::string> write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            DWORD written = 0;
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            if (!::WriteFile(h_, bytes.data(), want, &written, nullptr)) return last_os_failure();
            if (written == 0) return std::unexpected(std::string("failed to write whole buffer"));
            bytes.remove_prefix(written);
        }
        return {};
    }
    std::expected<void, std::string> close() {
        const HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE && !::CloseHandle(h)) return last_os_failure();
        return {};
    }
    // Hands the open handle over to a new owner.
    zip::FileSource::NativeFile release() {
        return reinterpret_cast<zip::FileSource::NativeFile>(std::exchange(h_, INVALID_HANDLE_VALUE));
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The temporary archive is always a file made afresh by this install, open for reading too: the
// entries are unpacked through this very handle, from the bytes that were hashed. Whatever stands
// at its name (a link, a junction, a second name of another file) is deleted, never written through.
std::expected<OutFile, std::string> open_temp_archive(const std::string& path) {
    const std::wstring wide = platform::to_wide(path);
    for (int attempt = 1;; ++attempt) {
        const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            OutFile file(h);
            BY_HANDLE_FILE_INFORMATION info{};
            if (!::GetFileInformationByHandle(h, &info)) return last_os_failure();
            if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
                info.nNumberOfLinks != 1)
                return os_failure(ERROR_ACCESS_DENIED);
            return file;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS || attempt == kArchiveAttempts) return os_failure(error);
        if (!::DeleteFileW(wide.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) return last_os_failure();
    }
}

// Windows reports a failed write at the write itself; the handle stays open for the unpacking.
std::expected<void, std::string> finish_writing(const OutFile&) { return {}; }

// Windows deletes no file that is open without sharing its deletion, so the archive's handle is
// closed before this.
void remove_file(const std::string& path) { ::DeleteFileW(platform::to_wide(path).c_str()); }

// The folder tree being unpacked into, walked by handles as the Linux one is by descriptors: every
// folder and file below the install folder is opened relative to its open parent, never through a
// junction or a link (platform::open_child).
class TargetTree {
public:
    static std::expected<TargetTree, std::string> open(const std::string& install_dir) {
        auto root = platform::open_folder(install_dir);
        if (!root) return std::unexpected(root.error());
        return TargetTree(adopt(std::move(*root)));
    }

    // The folder named by `parts` below the root, created where missing.
    std::expected<HANDLE, std::string> folder(std::span<const std::string> parts) {
        auto found = held_folder(parts);
        if (!found) return std::unexpected(found.error());
        return (*found)->file.handle();
    }

    std::expected<OutFile, std::string> create_file(const std::vector<std::string>& parts, const zip::Entry&) {
        if (parts.empty()) return os_failure(ERROR_ACCESS_DENIED);  // the name denotes the install folder
        auto parent = held_folder(std::span(parts).first(parts.size() - 1));
        if (!parent) return std::unexpected(parent.error());
        auto file = open_child(**parent, parts.back(), platform::ChildKind::file);
        if (!file) return std::unexpected(file.error());
        return adopt(std::move(*file)).file;
    }

private:
    struct Folder {
        OutFile file;
        std::wstring path;  // where the system says it is, which each child is checked against
    };
    static Folder adopt(platform::OpenedChild opened) {
        return Folder{OutFile(reinterpret_cast<HANDLE>(opened.handle)), std::move(opened.path)};
    }
    static std::expected<platform::OpenedChild, std::string> open_child(const Folder& parent, const std::string& part,
                                                                        platform::ChildKind kind) {
        return platform::open_child({reinterpret_cast<std::intptr_t>(parent.file.handle()), parent.path},
                                    platform::to_wide(part), kind);
    }

    std::expected<const Folder*, std::string> held_folder(std::span<const std::string> parts) {
        return folders_.walk(root_, parts, [](const Folder& parent, const std::string& part)
                                               -> std::expected<Folder, std::string> {
            auto opened = open_child(parent, part, platform::ChildKind::folder);
            if (!opened) return std::unexpected(opened.error());
            return adopt(std::move(*opened));
        });
    }

    explicit TargetTree(Folder root) : root_(std::move(root)) {}
    Folder root_;
    OpenFolders<Folder> folders_;
};

#else

std::unexpected<std::string> os_failure(int code) { return std::unexpected(platform::os_error_text(code)); }

class OutFile {
public:
    OutFile() = default;
    explicit OutFile(int fd) : fd_(fd) {}
    OutFile(OutFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OutFile& operator=(OutFile&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~OutFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

    std::expected<void, std::string> write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return last_os_failure();
            }
            if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    // Closes now so that a failure of the close itself (a late write error) is seen.
    std::expected<void, std::string> close() {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_os_failure();
        return {};
    }
    // Hands the open descriptor over to a new owner.
    zip::FileSource::NativeFile release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// The temporary archive is always a file made afresh by this install, open for reading too: the
// entries are unpacked through this very descriptor, from the bytes that were hashed. Whatever
// stands at its name (a pipe, a link, a second name of another file, someone else's file) is
// removed, never opened, so nothing is written through it and nothing waits on it.
std::expected<OutFile, std::string> open_temp_archive(const std::string& path) {
    for (int attempt = 1;; ++attempt) {
        OutFile file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (file.fd() >= 0) {
            struct stat st {};
            if (::fstat(file.fd(), &st) != 0) return last_os_failure();
            if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return os_failure(EACCES);
            return file;
        }
        if (errno != EEXIST || attempt == kArchiveAttempts) return last_os_failure();
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_os_failure();
    }
}

// The archive stays open for the unpacking. Closing a second descriptor of it still reports a
// write that failed late (on a network file system, say), as closing the file itself would.
std::expected<void, std::string> finish_writing(const OutFile& file) {
    OutFile second(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
    if (second.fd() < 0) return last_os_failure();
    return second.close();
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

// The umask, read without changing it (umask(2) can only be read by setting it, which races
// with other threads creating files).
mode_t current_umask() {
    mode_t mask = 022;
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value & 0777);
                break;
            }
        }
        std::fclose(f);
    }
    return mask;
}

// The folder tree being unpacked into. Every step below the install folder is taken with
// O_NOFOLLOW, so an entry can never reach outside it through a symbolic link, whether the link
// came from an earlier install or was planted in the folder.
class TargetTree {
public:
    static std::expected<TargetTree, std::string> open(const std::string& install_dir) {
        const int root = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return last_os_failure();
        return TargetTree(OutFile(root), current_umask());
    }

    // The folder named by `parts` below the root, created where missing.
    std::expected<int, std::string> folder(std::span<const std::string> parts) {
        auto found = folders_.walk(root_, parts, [](const OutFile& parent, const std::string& part)
                                                     -> std::expected<OutFile, std::string> {
            if (::mkdirat(parent.fd(), part.c_str(), 0777) != 0 && errno != EEXIST) return last_os_failure();
            OutFile next(::openat(parent.fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.fd() < 0) {
                const int error = errno;
                // Linux reports a link met with O_DIRECTORY as "not a directory"; name it for what it is.
                struct stat st {};
                if (error == ENOTDIR && ::fstatat(parent.fd(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode))
                    return os_failure(ELOOP);
                return os_failure(error);
            }
            return next;
        });
        if (!found) return std::unexpected(found.error());
        return (*found)->fd();
    }

    // Linux stand-in for Windows executability: Windows runs any ".exe", Linux needs the run bit,
    // so the execute bits an archive made on Unix records are applied, masked by the umask.
    // Nothing else of the recorded mode is used.
    std::expected<OutFile, std::string> create_file(const std::vector<std::string>& parts, const zip::Entry& entry) {
        if (parts.empty()) return os_failure(EISDIR);  // the name denotes the install folder itself
        auto parent = folder(std::span(parts).first(parts.size() - 1));
        if (!parent) return std::unexpected(parent.error());
        const mode_t exec_bits = entry.unix_mode ? static_cast<mode_t>(*entry.unix_mode & 0111) & ~umask_ : 0;
        // Without O_NONBLOCK a pipe standing at the name would hold the install until someone reads it.
        OutFile file(::openat(*parent, parts.back().c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666 | exec_bits));
        if (file.fd() < 0) return last_os_failure();
        struct stat st {};
        if (::fstat(file.fd(), &st) != 0) return last_os_failure();
        if (!S_ISREG(st.st_mode)) return os_failure(EEXIST);  // a pipe or device stands where the file goes
        (void)::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
        // An existing file keeps its mode on truncation; give it the run bits it now needs.
        if (exec_bits != 0 && (st.st_mode & exec_bits) != exec_bits) {
            (void)::fchmod(file.fd(), (st.st_mode & 0777) | exec_bits);
        }
        return file;
    }

private:
    TargetTree(OutFile root, mode_t umask_bits) : root_(std::move(root)), umask_(umask_bits) {}
    OutFile root_;
    mode_t umask_;
    OpenFolders<OutFile> folders_;
};

#endif

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

DownloadProgress progress(std::uint64_t downloaded, std::uint64_t total, double pct, double speed,
                          std::string_view phase) {
    return DownloadProgress{downloaded, total, pct, speed, std::string(phase)};
}

struct Downloaded {
    std::string digest;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    OutFile file;  // the temporary archive, still open
};

std::expected<Downloaded, std::string> download_archive(const App& app, const std::string& url,
                                                        const std::expected<std::string, std::string>& archive_path) {
    http::Client client(app.http);
    http::Request request;
    request.method = "GET";
    request.url = url;

    Downloaded result;
    std::optional<std::string> failure;  // why one of our callbacks stopped the transfer
    bool head_seen = false;
    OutFile& file = result.file;
    crypto::Sha256 digest;
    Clock::time_point start;
    Clock::time_point last_event;

    auto on_head = [&](const http::Head& head) {
        head_seen = true;
        if (head.status < 200 || head.status > 299) {
            failure = "download failed: HTTP " + std::to_string(head.status) + " " +
                      std::string(http::reason_phrase(head.status));
            return false;
        }
        result.total = head.content_length.value_or(0);
        auto opened = archive_path ? open_temp_archive(*archive_path) : std::unexpected(archive_path.error());
        if (!opened) {
            failure = opened.error();
            return false;
        }
        file = std::move(*opened);
        start = last_event = Clock::now();
        return true;
    };

    auto on_chunk = [&](std::string_view chunk) {
        if (chunk.empty()) return true;
        if (auto written = file.write_all(chunk); !written) {
            failure = written.error();
            return false;
        }
        digest.update(chunk);
        result.downloaded += chunk.size();

        const auto now = Clock::now();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_event).count() > 120) {
            const double seconds = std::chrono::duration<double>(now - start).count();
            const double pct = result.total != 0
                                   ? static_cast<double>(result.downloaded) / static_cast<double>(result.total) * 100.0
                                   : 0.0;
            const double speed = static_cast<double>(result.downloaded) / std::max(seconds, 0.001);
            (void)emit_download_progress(app, progress(result.downloaded, result.total, pct, speed, "download"));
            last_event = Clock::now();
        }
        return true;
    };

    auto performed = client.perform(request, on_head, on_chunk);
    if (!performed) {
        if (failure) return std::unexpected(*failure);
        if (!head_seen) return std::unexpected("download request failed: " + performed.error().text());
        return std::unexpected(performed.error().text());
    }
    if (!head_seen) return std::unexpected(std::string("download request failed: error sending request"));
    if (auto written = finish_writing(file); !written) return std::unexpected(written.error());
    result.digest = digest.finish_hex();
    return result;
}

// The file side of unpacking on a thread of its own: folders, file creation, writes and closes run
// there one after another in the order they were handed over, while the unpacking thread inflates
// the next block. The first failure there is kept and every later step is passed over, so the
// install folder ends as a one-thread unpacking that stopped at that step would leave it; nothing
// the unpacking thread does in the meantime touches the folder.
class FileWorker {
public:
    explicit FileWorker(TargetTree tree) : tree_(std::move(tree)) {
        for (auto& block : blocks_) {
            block = std::make_unique_for_overwrite<char[]>(kWriteBlock);
            free_.push_back(block.get());
        }
        thread_ = std::thread([this] { run(); });
    }
    ~FileWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    FileWorker(const FileWorker&) = delete;
    FileWorker& operator=(const FileWorker&) = delete;

    void make_folder(std::vector<std::string> parts) { push({.kind = Step::folder, .parts = std::move(parts)}); }
    // Creates the entry's file; `check` then sees every block written to it and is finished
    // before the file is closed.
    void create_file(std::vector<std::string> parts, const zip::Entry& entry, zip::EntryCheck check) {
        push({.kind = Step::create, .parts = std::move(parts), .entry = entry, .check = check});
    }
    // A block to fill with data, or nothing once a step has failed (finish() tells which).
    std::optional<std::span<char>> block() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failure_ || !free_.empty(); });
        if (failure_) return std::nullopt;
        char* block = free_.back();
        free_.pop_back();
        return std::span(block, kWriteBlock);
    }
    // Writes the front `length` bytes of a block from block() to the file created last; a length
    // of 0 only gives the block back.
    void write(std::span<char> block, std::size_t length) {
        push({.kind = Step::write, .block = block.data(), .length = length});
    }
    void close_file() { push({.kind = Step::close}); }

    // Waits for every step handed over; the first failure among them.
    std::expected<void, std::string> finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return steps_.empty() && !busy_; });
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

private:
    struct Step {
        enum Kind { folder, create, write, close } kind;
        std::vector<std::string> parts{};
        zip::Entry entry{};
        std::optional<zip::EntryCheck> check{};
        char* block = nullptr;
        std::size_t length = 0;
    };
    // Enough blocks that writing never waits for inflating or the other way round; a bound on
    // the queue, so an archive of many small entries is not read far ahead of its writing.
    static constexpr std::size_t kBlocks = 3;
    static constexpr std::size_t kMaxSteps = 64;

    void push(Step step) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return steps_.size() < kMaxSteps; });
            steps_.push_back(std::move(step));
        }
        changed_.notify_all();
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !steps_.empty(); });
            if (steps_.empty()) return;
            Step step = std::move(steps_.front());
            steps_.pop_front();
            busy_ = true;
            const bool skip = failure_.has_value();
            lock.unlock();
            std::expected<void, std::string> done;
            if (!skip) done = perform(step);
            lock.lock();
            busy_ = false;
            if (step.kind == Step::write) free_.push_back(step.block);
            if (!done && !failure_) failure_ = std::move(done.error());
            changed_.notify_all();
        }
    }

    std::expected<void, std::string> perform(const Step& step) {
        switch (step.kind) {
            case Step::folder:
                (void)tree_.folder(step.parts);  // a folder of its own is only a convenience
                return {};
            case Step::create: {
                auto file = tree_.create_file(step.parts, step.entry);
                if (!file) return std::unexpected(file.error());
                file_ = std::move(*file);
                check_ = step.check;
                return {};
            }
            case Step::write:
                check_->add(std::span<const char>(step.block, step.length));
                return file_.write_all(std::string_view(step.block, step.length));
            case Step::close:
                if (auto checked = check_->finish(); !checked) return checked;
                return file_.close();
        }
        return {};
    }

    TargetTree tree_;
    OutFile file_;  // the file being written and its check, touched by the worker thread only
    std::optional<zip::EntryCheck> check_;
    std::array<std::unique_ptr<char[]>, kBlocks> blocks_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Step> steps_;
    std::vector<char*> free_;
    std::optional<std::string> failure_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last, so it starts after everything it uses
};

// Hands one file entry's data to the worker block by block. Error: the reader's, or an empty
// text once the worker has failed (its own failure is the one to report).
std::expected<void, std::string> copy_entry(FileWorker& worker, std::vector<std::string> parts,
                                            const zip::Entry& entry, zip::EntryReader& reader) {
    // The CRC-32 is computed where the data is written, off the thread that inflates.
    worker.create_file(std::move(parts), entry, reader.detach_check());
    for (;;) {
        const auto block = worker.block();
        if (!block) return std::unexpected(std::string());
        auto n = reader.read(*block);
        worker.write(*block, n ? *n : 0);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
    }
    worker.close_file();
    return {};
}

// Unpacks from the archive's open file, never from a second open by name, which could meet
// other bytes than the ones that were verified.
std::expected<void, std::string> unpack(OutFile archive_file, const std::string& install_dir) {
    auto source = zip::FileSource::adopt(archive_file.release());
    if (!source) return std::unexpected(source.error());
    auto archive = zip::Archive::open(std::move(*source));
    if (!archive) return std::unexpected(archive.error());

    auto tree = TargetTree::open(install_dir);
    if (!tree) return std::unexpected(tree.error());
    std::optional<FileWorker> started;
    try {
        started.emplace(std::move(*tree));
    } catch (const std::system_error& e) {  // no thread to be had
        return std::unexpected(e.code().message() + " (os error " + std::to_string(e.code().value()) + ")");
    }
    FileWorker& worker = *started;

    // A failure here comes after every step already handed over, so one of theirs comes first.
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        if (auto finished = worker.finish(); !finished) return finished;
        return std::unexpected(std::move(error));
    };
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto reader = archive->open_entry(i);
        if (!reader) return fail(reader.error());
        const zip::Entry& entry = archive->entry(i);
        auto parts = zip::enclosed_components(entry.name);
        if (!parts) continue;
        if (entry.is_dir()) {
            worker.make_folder(std::move(*parts));
            continue;
        }
        if (auto copied = copy_entry(worker, std::move(*parts), entry, *reader); !copied) return fail(copied.error());
    }
    return worker.finish();
}

}  // namespace

json::Value to_json(const DownloadProgress& p) {
    return json::Object{
        {"downloaded", json::Value(p.downloaded)},
        {"total", json::Value(p.total)},
        {"pct", json::Value(p.pct)},
        {"speed", json::Value(p.speed)},
        {"phase", json::Value(p.phase)},
    };
}

std::expected<void, std::string> emit_download_progress(const App& app, const DownloadProgress& p) {
    if (!app.emit) return std::unexpected(std::string("no event sink"));
    return app.emit(kProgressEvent, to_json(p));
}

std::expected<void, std::string> download_and_install(const App& app, const std::string& url,
                                                      const std::string& expected_sha256,
                                                      const std::string& install_dir) {
    InstallGuard guard;
    if (!guard.held()) return std::unexpected(std::string("another install is already running"));

    auto downloaded = download_archive(app, url, guard.archive_path());
    if (!downloaded) return std::unexpected(downloaded.error());
    const std::string& archive_path = *guard.archive_path();  // the download made the archive there
    auto discard = [&] {
        downloaded->file = OutFile();
        remove_file(archive_path);
    };

    if (expected_sha256.empty()) {
        discard();
        return std::unexpected(
            std::string("no expected checksum provided \u2014 refusing to install an unverified build"));
    }
    // The computed digest is ASCII hex, so lower-casing both sides in ASCII gives the verdict of a
    // full Unicode lower-casing: an expected text with any non-ASCII letter differs either way.
    if (ascii_lower(downloaded->digest) != ascii_lower(expected_sha256)) {
        discard();
        return std::unexpected("checksum mismatch (expected " + expected_sha256 + ", got " + downloaded->digest + ")");
    }

    (void)emit_download_progress(app, progress(downloaded->downloaded, downloaded->total, 100.0, 0.0, "extract"));

    if (auto created = platform::create_dirs(install_dir); !created) return std::unexpected(created.error());
    if (auto unpacked = unpack(std::move(downloaded->file), install_dir); !unpacked) return unpacked;

    remove_file(archive_path);
    (void)emit_download_progress(app, progress(downloaded->downloaded, downloaded->total, 100.0, 0.0, "done"));
    return {};
}

}  // namespace vh
