#pragma once
// The operating system as the launcher sees it. The names keep their Windows meaning;
// linux.cpp maps them onto XDG folders, errno and posix_spawn, windows.cpp onto the Win32 calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vh::platform {

// FOLDERID_RoamingAppData of the current user; nothing when it cannot be obtained.
std::optional<std::string> roaming_app_data_dir();
// FOLDERID_LocalAppData of the current user; nothing when it cannot be obtained.
std::optional<std::string> local_app_data_dir();
// The user's temporary folder (GetTempPath2W).
std::string temp_dir();
// A folder in the temporary folder that only the user can change: the temporary folder itself where
// it is the user's own (always on Windows); where it is shared, as /tmp is, the folder `name`-UID in
// it, made for the user alone and refused when someone else made it or others may write to it, so
// nothing another user planted is ever read from there. Error: os_error_text.
std::expected<std::string, std::string> private_temp_dir(std::string_view name);

// Joins a folder and a name with the path separator, adding none where the folder already ends in one.
std::string join_path(std::string_view dir, std::string_view name);

// Creates a folder with every missing parent; an existing folder is no failure. Error: os_error_text.
std::expected<void, std::string> create_dirs(const std::string& path);

// The system's message for an OS error code, then " (os error N)".
std::string os_error_text(int code);
// The same for the calling thread's last error (errno, GetLastError).
std::string last_os_error_text();

// Reads a whole regular file at once; anything else (a named pipe, a device) is refused without
// waiting on it. Other readers and writers are not locked out. Error: os_error_text.
// Every path and argument taken below is refused when it holds a NUL, which the system would cut at.
std::expected<std::string, std::string> read_file(const std::string& path);

// Replaces a file's whole content in one step: the text is written to a new file beside it, which
// then takes the file's name, so a reader meets the old content or the new one and a failed write
// leaves the old one. A symbolic link is written through (the file it names is replaced), the
// file's permissions carry over, and a file the user may not write fails the save. Where no new
// file can be made beside it but the file itself may be written, the text is written into it in
// place instead. Error: os_error_text, or "failed to write whole buffer" when a write accepts no bytes.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view content);

// An exclusive lock on a lock file, shared by every thread and process that takes one on the same
// path; released when the object goes.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = other.handle_;
            other.handle_ = -1;
        }
        return *this;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

private:
    void release();
    std::intptr_t handle_ = -1;
};

// The lock on a file, created when missing; in a folder that takes no new file, the lock is taken
// without creating one. Waited for, or not: then nothing when another holder has it. Error:
// os_error_text. Each system supplies it; lock_file and try_lock_file are the two ways to ask.
std::expected<std::optional<FileLock>, std::string> take_lock(const std::string& path, bool wait);
// Waits until the lock is held.
inline std::expected<FileLock, std::string> lock_file(const std::string& path) {
    auto lock = take_lock(path, true);
    if (!lock) return std::unexpected(lock.error());
    return std::move(**lock);
}
// The same lock without waiting: nothing when another holder, in this process or another, has it.
inline std::expected<std::optional<FileLock>, std::string> try_lock_file(const std::string& path) {
    return take_lock(path, false);
}

struct SpawnRequest {
    // A path (it holds a separator) is started as it is, resolved against the launcher's current
    // folder; a bare name is searched in the launcher's own folder and then in the PATH folders
    // (never the current folder).
    std::string program;
    std::vector<std::string> args;          // each reaches the program as one argument, unchanged
    std::optional<std::string> working_dir; // the launcher's own when unset
};

// Starts a program and does not wait for it (it is reaped in the background, so no zombie is left).
// Error: "program not found" for a bare name found nowhere, else the os_error_text of the failure.
std::expected<void, std::string> spawn_detached(const SpawnRequest& request);

// The installation's identifier (MachineGuid), trimmed; "unknown-machine" when it cannot be read.
std::string machine_id();
#ifndef _WIN32
// machine_id over the given identifier files, the first usable one winning (exposed for tests).
std::string machine_id_from(const std::vector<std::string>& candidates);
#endif

#ifdef _WIN32
// The UTF-16 text of the Win32 calls. to_wide turns ill-formed UTF-8 into U+FFFD; from_wide turns
// every unpaired surrogate into U+FFFD; from_wide_strict refuses one.
std::wstring to_wide(std::string_view utf8);
std::string from_wide(std::wstring_view utf16);
std::optional<std::string> from_wide_strict(std::wstring_view utf16);
// What open_child opens: a folder, created where missing; or a file for writing, created, or
// truncated where one stands.
enum class ChildKind { folder, file };
// An open folder or file (a HANDLE, the caller's to close) and its path on its volume as the system
// reports it, without the drive.
struct OpenedChild {
    std::intptr_t handle;
    std::wstring path;
};
// Opens a folder by its path, following links (the player may have made it one).
// Error: os_error_text.
std::expected<OpenedChild, std::string> open_folder(const std::string& path);
// Opens `name` in the open folder `parent` (whose path open_folder or open_child gave) relative to
// the folder's handle (NtCreateFile with a root directory), so a parent renamed or swapped since it
// was opened cannot redirect it. Refuses a reparse point (a junction, a symbolic link) in the
// child's place, and a child that the system reports anywhere but directly in `parent` (a link that
// was followed although it should not have been, as Wine does with the host's links). A file is
// only ever created new or opened where it stands, never created through a link, and truncated only
// after these checks. Error: os_error_text; a refused link gives ERROR_CANT_RESOLVE_FILENAME's.
std::expected<OpenedChild, std::string> open_child(const OpenedChild& parent, std::wstring_view name,
                                                   ChildKind kind);

// An environment variable as UTF-16; empty when unset.
std::wstring environment(const wchar_t* name);
// The folder of the running executable, without a trailing separator; empty when unknown.
std::wstring module_dir();
#endif

}  // namespace vh::platform
