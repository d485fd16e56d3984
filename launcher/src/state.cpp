#include "state.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "json/json.hpp"
#include "platform/platform.hpp"

namespace vh {
namespace {

constexpr std::string_view kStateFileName = "launcher.json";

struct Field {
    std::string_view key;
    std::optional<std::string> AppState::*member;
};

constexpr Field kFields[] = {
    {"install_dir", &AppState::install_dir},
    {"installed_version", &AppState::installed_version},
    {"demo_install_dir", &AppState::demo_install_dir},
    {"demo_installed_version", &AppState::demo_installed_version},
};

// Closes a descriptor on every way out of a scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, so a failing close can be reported.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

std::optional<std::string> read_whole_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string data;
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

std::expected<void, std::string> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(platform::last_os_error_text());
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

AppState load_from(const std::string& path) {
    const auto bytes = read_whole_file(path);
    if (!bytes) return {};
    return parse_state(*bytes).value_or(AppState{});
}

// Writes a sibling file and renames it over the state file, so a reader sees the old text or the new
// one, never a mixture, and a failed write leaves the old file as it was.
std::expected<void, std::string> save_to(const std::string& path, const AppState& state) {
    static std::atomic<unsigned> counter{0};
    const std::string text = format_state(state);
    std::string temp;
    int raw = -1;
    for (int attempt = 0; raw < 0; ++attempt) {
        temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && (errno != EEXIST || attempt >= 100)) return std::unexpected(platform::last_os_error_text());
    }
    Fd fd(raw);
    auto written = write_all(fd.get(), text);
    if (written && fd.close() != 0) written = std::unexpected(platform::last_os_error_text());
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = std::unexpected(platform::last_os_error_text());
    if (!written) ::unlink(temp.c_str());
    return written;
}

}  // namespace

std::string state_file_path() {
    const auto roaming = platform::roaming_app_data_dir();
    const std::string folder = roaming ? platform::join_path(*roaming, kAppIdentifier) : platform::temp_dir();
    (void)platform::create_dirs(folder);  // a failure shows up when the file itself is opened
    return platform::join_path(folder, kStateFileName);
}

AppState load_state() { return load_from(state_file_path()); }

std::expected<void, std::string> save_state(const AppState& state) { return save_to(state_file_path(), state); }

std::expected<void, std::string> update_state(const std::function<void(AppState&)>& change) {
    const std::string path = state_file_path();
    // flock locks belong to the open file, so separate opens serialise threads of this process as well
    // as other processes. The lock file is never replaced, unlike launcher.json itself.
    Fd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (lock.get() < 0) return std::unexpected(platform::last_os_error_text());
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(platform::last_os_error_text());
    }
    AppState state = load_from(path);
    change(state);
    return save_to(path, state);
}

std::string default_install_dir() {
    const auto local = platform::local_app_data_dir();
    if (!local) return "Varnhold";
    return platform::join_path(platform::join_path(*local, kAppIdentifier), "game");
}

std::string default_demo_install_dir() {
    const auto local = platform::local_app_data_dir();
    if (!local) return "Varnhold Demo";
    return platform::join_path(platform::join_path(*local, kAppIdentifier), "demo");
}

std::optional<AppState> parse_state(std::string_view bytes) {
    const auto document = json::parse_document(bytes);
    if (!document) return std::nullopt;
    // An array is refused too: the launcher only ever writes an object.
    const json::Object* members = document->as_object();
    if (members == nullptr) return std::nullopt;
    AppState state;
    bool seen[std::size(kFields)] = {};
    for (const auto& [key, value] : *members) {
        for (std::size_t i = 0; i < std::size(kFields); ++i) {
            if (key != kFields[i].key) continue;
            if (seen[i]) return std::nullopt;
            seen[i] = true;
            if (const std::string* text = value.as_string()) {
                state.*kFields[i].member = *text;
            } else if (!value.is_null()) {
                return std::nullopt;
            }
            break;
        }
    }
    return state;
}

std::string format_state(const AppState& state) {
    std::string out = "{\n";
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        out += "  ";
        json::write_string(out, kFields[i].key);
        out += ": ";
        if (const auto& value = state.*kFields[i].member) {
            json::write_string(out, *value);
        } else {
            out += "null";
        }
        out += i + 1 < std::size(kFields) ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

}  // namespace vh
