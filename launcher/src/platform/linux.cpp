// Linux stand-ins for the Windows interfaces: XDG folders for the known folders, strerror_r for
// FormatMessageW, posix_spawn for CreateProcessW and the machine-id files for MachineGuid.
//
// Every file the launcher opens is opened with O_CLOEXEC, and spawned children additionally get every
// descriptor above the standard streams closed, so nothing of the launcher leaks into a game.

#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <atomic>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vh::platform {
namespace {

std::optional<std::string> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::string(value);
}

// An XDG base folder: the variable when it holds an absolute path (an empty or relative value is
// ignored, as the XDG rules say), else the fallback below an absolute HOME.
std::optional<std::string> xdg_dir(const char* variable, std::string_view home_relative) {
    if (auto dir = absolute_env(variable)) return dir;
    if (auto home = absolute_env("HOME")) return join_path(*home, home_relative);
    return std::nullopt;
}

// The system cuts a path or an argument at its first NUL, which would name something else.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names once every symbolic link in its last part is followed, so a save writes
// through a link the user made instead of replacing it. A dangling link gives the path it names.
std::expected<std::string, int> follow_links(std::string path) {
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == 40) return std::unexpected(ELOOP);
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(n) == target.size()) continue;  // grew meanwhile: read it again
        target.resize(static_cast<std::size_t>(n));
        path = target.front() == '/' ? target : join_path(parent_of(path), target);
    }
}

std::expected<void, std::string> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_os_error_text());
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> current_dir() {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::strlen(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> own_dir() {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    const auto slash = buf.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return buf.substr(0, slash == 0 ? 1 : slash);
}

// The launcher's own folder first, then each absolute PATH entry in order; never the current folder.
std::optional<std::string> search_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (auto dir = own_dir()) {
        std::string candidate = join_path(*dir, name);
        if (is_executable_file(candidate)) return candidate;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            std::string candidate = join_path(entry, name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Owns the posix_spawn helper objects so every early return releases them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool have_actions = false;
    bool have_attr = false;
    ~SpawnSetup() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }
};

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes well-formed UTF-8; nothing when the bytes are not.
std::optional<std::u32string> decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + len > s.size()) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[512];
    bool ok = true;
    // The identifier is 33 bytes; anything far larger is not an identifier file.
    while (data.size() < 64 * 1024) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return data;
}

}  // namespace

std::optional<std::string> roaming_app_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> local_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::string temp_dir() { return absolute_env("TMPDIR").value_or("/tmp"); }

std::expected<std::string, std::string> private_temp_dir(std::string_view name) {
    const std::string temp = temp_dir();
    const uid_t me = ::geteuid();
    struct stat st {};
    if (::stat(temp.c_str(), &st) != 0) return std::unexpected(last_os_error_text());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (st.st_uid == me && !others_write) return temp;
    // Without the sticky bit anyone who may write there may also rename away what we make.
    if (others_write && (st.st_mode & S_ISVTX) == 0) return std::unexpected(os_error_text(EACCES));
    const std::string own = join_path(temp, std::string(name) + "-" + std::to_string(me));
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error_text());
    // A folder of that name that someone else made, or that others may write to, is never used.
    if (::lstat(own.c_str(), &st) != 0) return std::unexpected(last_os_error_text());
    if (!S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(os_error_text(EACCES));
    }
    return own;
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += name;
    return out;
}

std::expected<void, std::string> create_dirs(const std::string& path) {
    if (path.empty()) return {};
    if (holds_nul(path)) return std::unexpected(os_error_text(EINVAL));
    // Top-down, so the error reported is the one of the first folder that could not be made.
    std::size_t pos = 0;
    while (true) {
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        const bool last = pos == std::string::npos || path.find_first_not_of('/', pos) == std::string::npos;
        if (::mkdir(prefix.c_str(), 0777) != 0) {
            const int err = errno;
            if (err != EEXIST) return std::unexpected(os_error_text(err));
            if (last && !is_directory(prefix)) return std::unexpected(os_error_text(err));
        }
        if (last) return {};
    }
}

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the message, which need not be in buf.
    const char* message = strerror_r(code, buf, sizeof buf);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

std::expected<void, std::string> spawn_detached(const SpawnRequest& request) {
    const bool cut = holds_nul(request.program) || (request.working_dir && holds_nul(*request.working_dir)) ||
                     std::any_of(request.args.begin(), request.args.end(), holds_nul);
    if (cut) return std::unexpected(os_error_text(EINVAL));
    std::string program;
    if (request.program.find('/') != std::string::npos) {
        program = request.program;
        // Resolved against the launcher's folder now, since the child changes folder before it execs.
        if (program.front() != '/') {
            const auto cwd = current_dir();
            if (!cwd) return std::unexpected(last_os_error_text());
            program = join_path(*cwd, program);
        }
    } else {
        auto found = search_program(request.program);
        if (!found) return std::unexpected(std::string("program not found"));
        program = std::move(*found);
    }

    std::vector<char*> argv;
    argv.reserve(request.args.size() + 2);
    argv.push_back(program.data());
    std::vector<std::string> args = request.args;  // posix_spawn wants mutable strings
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return std::unexpected(os_error_text(rc));
    setup.have_actions = true;
    if (request.working_dir) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_dir->c_str()); rc != 0) {
            return std::unexpected(os_error_text(rc));
        }
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) {
        return std::unexpected(os_error_text(rc));
    }
#endif
    if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return std::unexpected(os_error_text(rc));
    setup.have_attr = true;
    // The child starts with no blocked signals and SIGPIPE at its default, whatever the launcher's
    // threads or libraries set for themselves.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    if (int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ); rc != 0) {
        return std::unexpected(os_error_text(rc));
    }

    // A waiting thread per child reaps it without touching SIGCHLD, which GLib owns.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The program runs; without a thread it stays a zombie until the launcher exits.
    }
    return {};
}

std::expected<std::string, std::string> read_file(const std::string& path) {
    if (holds_nul(path)) return std::unexpected(os_error_text(EINVAL));
    // Only a regular file is read: a named pipe would block the open or the read, and a device may
    // never end. Checked before opening, since opening some devices does something, and again after.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error_text());
    if (!S_ISREG(st.st_mode)) return std::unexpected(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(last_os_error_text());
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(os_error_text(EINVAL));
    }
    std::string data;
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error_text(err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

std::expected<void, std::string> replace_file(const std::string& path, std::string_view content) {
    if (holds_nul(path)) return std::unexpected(os_error_text(EINVAL));
    const auto followed = follow_links(path);
    if (!followed) return std::unexpected(os_error_text(followed.error()));
    const std::string& target = *followed;

    // The file as it is decides what a save keeps: one the user may not write (made read-only, a
    // folder, a pipe without a reader) fails the save with the system's text, and its mode carries over.
    int existing = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (existing < 0 && errno != ENOENT) return std::unexpected(last_os_error_text());
    if (existing >= 0 && (::fstat(existing, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(existing);
        return std::unexpected(os_error_text(EINVAL));
    }
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } close_existing{existing};

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existing >= 0 ? 0600 : 0666);
        if (fd >= 0) break;
        const int err = errno;
        if (err == EEXIST && attempt < 100) continue;
        // A folder that takes no new file while the file itself may be written: the text goes into
        // the file in place. A reader may then meet it part way, the price of such a folder.
        if ((err == EACCES || err == EPERM || err == EROFS) && existing >= 0) {
            auto written = write_all(existing, content);
            if (written && ::ftruncate(existing, static_cast<off_t>(content.size())) != 0) {
                written = std::unexpected(last_os_error_text());
            }
            const int closing = ::close(existing);
            existing = -1;
            if (written && closing != 0) written = std::unexpected(last_os_error_text());
            return written;
        }
        return std::unexpected(os_error_text(err));
    }
    std::expected<void, std::string> result;
    if (existing >= 0 && ::fchmod(fd, st.st_mode & 07777) != 0) result = std::unexpected(last_os_error_text());
    if (result) result = write_all(fd, content);
    if (::close(fd) != 0 && result) result = std::unexpected(last_os_error_text());
    if (result && ::rename(temp.c_str(), target.c_str()) != 0) result = std::unexpected(last_os_error_text());
    if (!result) ::unlink(temp.c_str());
    return result;
}

void FileLock::release() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing drops the flock
    handle_ = -1;
}

std::expected<std::optional<FileLock>, std::string> take_lock(const std::string& path, bool wait) {
    if (holds_nul(path)) return std::unexpected(os_error_text(EINVAL));
    // flock needs no more than a read-only open, so a lock file anyone else may read is a lock
    // anyone else may hold: it is made for the user alone, and O_NONBLOCK keeps a pipe planted at
    // its name from holding the open.
    bool lock_file_itself = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    // In a folder that takes no new file the lock is taken on the lock file as it is, or on the
    // folder itself; every process meets the same folder and so locks the same thing.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            lock_file_itself = false;
        }
    }
    if (fd < 0) return std::unexpected(last_os_error_text());
    FileLock lock(fd);
    if (lock_file_itself) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error_text());
        // Someone else's lock file is theirs to hold whenever they like; it is never used.
        if (st.st_uid != ::geteuid()) return std::unexpected(os_error_text(EACCES));
        if (!S_ISREG(st.st_mode)) return std::unexpected(os_error_text(EINVAL));
        // One an earlier launcher left readable by others is closed to them from now on.
        if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
            return std::unexpected(last_os_error_text());
        }
    }
    // flock locks belong to the open file, so separate opens exclude each other within one
    // process as well as across processes, and the system drops them when the process ends.
    while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (!wait && errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) return std::unexpected(last_os_error_text());
    }
    return std::optional<FileLock>(std::move(lock));
}

std::string machine_id_from(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        auto data = read_small_file(path);
        if (!data) continue;
        while (!data->empty() && data->back() == '\0') data->pop_back();
        auto text = decode_utf8(*data);
        if (!text) continue;
        std::size_t begin = 0;
        std::size_t end = text->size();
        while (begin < end && is_unicode_space((*text)[begin])) ++begin;
        while (end > begin && is_unicode_space((*text)[end - 1])) --end;
        if (begin == end) continue;  // an empty file waits for first boot to be filled
        // Trimming removed only whole code points, so the byte offsets follow from their lengths.
        auto utf8_len = [](char32_t c) -> std::size_t { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; };
        std::size_t byte_begin = 0;
        for (std::size_t i = 0; i < begin; ++i) byte_begin += utf8_len((*text)[i]);
        std::size_t byte_len = 0;
        for (std::size_t i = begin; i < end; ++i) byte_len += utf8_len((*text)[i]);
        return data->substr(byte_begin, byte_len);
    }
    return "unknown-machine";
}

std::string machine_id() { return machine_id_from({"/etc/machine-id", "/var/lib/dbus/machine-id"}); }

}  // namespace vh::platform
