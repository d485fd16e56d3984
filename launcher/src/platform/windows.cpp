// The platform layer on Win32: known folders, FormatMessageW, CreateProcessW with the Windows
// command-line rules, the registry's MachineGuid, and files opened relative to a folder's handle
// through the native layer (NtCreateFile), which the Win32 calls that take paths cannot do.

#include "platform/platform.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace vh::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_utf16(std::wstring& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<wchar_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (c >> 10));
        out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    }
}

// Decodes UTF-16; an unpaired surrogate becomes U+FFFD, or fails the whole text when strict.
std::optional<std::string> decode_utf16(std::wstring_view in, bool strict) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char32_t unit = static_cast<char16_t>(in[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < in.size()) {
            const char32_t low = static_cast<char16_t>(in[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (strict) return std::nullopt;
            append_utf8(out, kReplacement);
            continue;
        }
        append_utf8(out, unit);
    }
    return out;
}

// Unicode's White_Space property; every such character lies in the Basic Multilingual Plane.
bool is_unicode_space(wchar_t c) {
    switch (c) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
        case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::wstring_view trim_unicode_space(std::wstring_view s) {
    while (!s.empty() && is_unicode_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_unicode_space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::string> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::optional<std::string> result;
    if (SUCCEEDED(hr) && path != nullptr) result = from_wide(path);
    // The buffer is the caller's to free even when the call failed.
    CoTaskMemFree(path);
    return result;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

DWORD attributes_of(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

bool is_directory(const std::wstring& path) {
    const DWORD attrs = attributes_of(path);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_file(const std::wstring& path) {
    const DWORD attrs = attributes_of(path);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

DWORD create_dirs_wide(std::wstring path) {
    while (path.size() > 1 && is_separator(path.back())) path.pop_back();
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    if (CreateDirectoryW(path.c_str(), nullptr)) return ERROR_SUCCESS;
    DWORD error = GetLastError();
    if (error == ERROR_PATH_NOT_FOUND) {
        const auto cut = path.find_last_of(L"\\/");
        if (cut != std::wstring::npos && cut > 0) {
            const DWORD parent_error = create_dirs_wide(path.substr(0, cut));
            if (parent_error != ERROR_SUCCESS) return parent_error;
            if (CreateDirectoryW(path.c_str(), nullptr)) return ERROR_SUCCESS;
            error = GetLastError();
        }
    }
    // Roots and folders that exist already answer with errors of their own ("access denied" for C:\).
    if (is_directory(path)) return ERROR_SUCCESS;
    return error;
}

std::wstring system_folder(UINT (WINAPI* query)(LPWSTR, UINT)) {
    wchar_t buffer[MAX_PATH + 1];
    const UINT n = query(buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {};
    return std::wstring(buffer, n);
}

// A folder that does not depend on the current folder or drive: "X:\..." or a "\\server" path.
bool is_absolute_folder(std::wstring_view dir) {
    if (dir.size() >= 3 && dir[1] == L':' && is_separator(dir[2])) {
        const wchar_t d = dir[0];
        return (d >= L'A' && d <= L'Z') || (d >= L'a' && d <= L'z');
    }
    return dir.size() >= 2 && is_separator(dir[0]) && is_separator(dir[1]);
}

std::wstring join_wide(std::wstring_view dir, std::wstring_view name) {
    std::wstring out(dir);
    if (!out.empty() && !is_separator(out.back())) out += L'\\';
    out += name;
    return out;
}

bool has_extension(std::wstring_view name) {
    const auto dot = name.rfind(L'.');
    return dot != std::wstring_view::npos && dot > 0;
}

// The launcher's folder, the system folder, the Windows folder, then the absolute PATH entries;
// the current folder is never among them, so a planted "explorer.exe" there is never started.
std::optional<std::wstring> search_program(const std::wstring& name) {
    const std::wstring file = has_extension(name) ? name : name + L".exe";
    std::vector<std::wstring> folders{module_dir(), system_folder(GetSystemDirectoryW),
                                      system_folder(GetWindowsDirectoryW)};
    const std::wstring path = environment(L"PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring entry = path.substr(start, end - start);
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
        folders.push_back(std::move(entry));
        start = end + 1;
    }
    for (const auto& folder : folders) {
        if (!is_absolute_folder(folder)) continue;
        std::wstring candidate = join_wide(folder, file);
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// The quoting that CommandLineToArgvW and the C run-time undo: quotes around blanks and tabs,
// a backslash before every quote, and backslashes doubled where a quote follows them.
void append_quoted(std::wstring& line, std::wstring_view arg) {
    const bool quote = arg.empty() || arg.find_first_of(L" \t") != std::wstring_view::npos;
    if (quote) line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(quote ? backslashes * 2 : backslashes, L'\\');
    if (quote) line += L'"';
}

// The system cuts a path or an argument at its first NUL, which would name something else.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Spawning hands inheritable copies of the standard handles to the child; one spawn at a time, so
// no other child inherits a copy meant for this one.
std::mutex g_spawn_mutex;

// Renames a file over another. A reader that has the old file open makes the rename fail with a
// sharing error until it closes it; loads hold the file only for one read, so the rename is tried
// again for up to about two seconds before the error counts. Other failures count at once.
bool rename_over(const std::wstring& from, const std::wstring& to) {
    constexpr int kAttempts = 210;
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
        const DWORD error = GetLastError();
        const DWORD attrs = GetFileAttributesW(to.c_str());
        const bool sharing = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        const bool held_open = sharing && attrs != INVALID_FILE_ATTRIBUTES &&
                               (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
        if (!held_open || attempt == kAttempts) {
            SetLastError(error);
            return false;
        }
        Sleep(attempt <= 10 ? 1 : 10);
    }
}

}  // namespace

std::wstring environment(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD written = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(written < n ? written : 0);
    return value;
}

std::wstring to_wide(std::string_view in) {
    std::wstring out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b0 = static_cast<unsigned char>(in[i++]);
        if (b0 < 0x80) {
            out += static_cast<wchar_t>(b0);
            continue;
        }
        std::size_t more = 0;
        char32_t c = 0;
        unsigned char low = 0x80;  // the second byte's range excludes overlong forms and surrogates
        unsigned char high = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) { more = 1; c = b0 & 0x1F; }
        else if (b0 >= 0xE0 && b0 <= 0xEF) { more = 2; c = b0 & 0x0F; low = b0 == 0xE0 ? 0xA0 : 0x80; high = b0 == 0xED ? 0x9F : 0xBF; }
        else if (b0 >= 0xF0 && b0 <= 0xF4) { more = 3; c = b0 & 0x07; low = b0 == 0xF0 ? 0x90 : 0x80; high = b0 == 0xF4 ? 0x8F : 0xBF; }
        bool ok = more != 0;
        // Each maximal ill-formed part becomes one U+FFFD; the byte that broke it starts afresh.
        for (std::size_t k = 0; ok && k < more; ++k) {
            const auto b = i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
            const bool in_range = k == 0 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
            if (i >= in.size() || !in_range) {
                ok = false;
                break;
            }
            c = (c << 6) | (b & 0x3F);
            ++i;
        }
        append_utf16(out, ok ? c : kReplacement);
    }
    return out;
}

std::string from_wide(std::wstring_view in) { return *decode_utf16(in, false); }

std::optional<std::string> from_wide_strict(std::wstring_view in) { return decode_utf16(in, true); }

std::wstring module_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    const auto cut = buffer.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring{} : buffer.substr(0, cut);
}

std::optional<std::string> roaming_app_data_dir() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<std::string> local_app_data_dir() { return known_folder(FOLDERID_LocalAppData); }

std::string temp_dir() {
    using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
    TempPathFn query = &GetTempPathW;
    // GetTempPath2W (Windows 11 and late Windows 10 builds) gives SYSTEM its own folder.
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        if (FARPROC found = GetProcAddress(kernel, "GetTempPath2W")) {
            query = reinterpret_cast<TempPathFn>(reinterpret_cast<void*>(found));
        }
    }
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = query(MAX_PATH + 2, buffer);
    if (n == 0 || n > MAX_PATH + 1) return {};
    return from_wide(std::wstring_view(buffer, n));
}

// The user's own temporary folder, unlike the shared /tmp of other systems.
std::expected<std::string, std::string> private_temp_dir(std::string_view) {
    std::string temp = temp_dir();
    if (temp.empty()) return std::unexpected(last_os_error_text());
    return temp;
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += name;
    return out;
}

std::expected<void, std::string> create_dirs(const std::string& path) {
    if (holds_nul(path)) return std::unexpected(os_error_text(ERROR_INVALID_NAME));
    const DWORD error = create_dirs_wide(to_wide(path));
    if (error == ERROR_SUCCESS) return {};
    return std::unexpected(os_error_text(static_cast<int>(error)));
}

std::string os_error_text(int code) {
    constexpr DWORD kNtStatusBit = 0x10000000;
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    auto message_id = static_cast<DWORD>(code);
    HMODULE source = nullptr;
    if ((message_id & kNtStatusBit) != 0) {
        source = GetModuleHandleW(L"NTDLL.DLL");
        if (source != nullptr) {
            flags |= FORMAT_MESSAGE_FROM_HMODULE;
            message_id &= ~kNtStatusBit;
        }
    }
    wchar_t buffer[2048];
    const DWORD n = FormatMessageW(flags, source, message_id, 0, buffer, 2048, nullptr);
    if (n == 0) {
        const DWORD failure = GetLastError();
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
               std::to_string(failure) + ")";
    }
    std::wstring_view message(buffer, n);
    while (!message.empty() && is_unicode_space(message.back())) message.remove_suffix(1);
    return from_wide(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(static_cast<int>(GetLastError())); }

std::expected<void, std::string> spawn_detached(const SpawnRequest& request) {
    if (holds_nul(request.program) || (request.working_dir && holds_nul(*request.working_dir))) {
        return std::unexpected(os_error_text(ERROR_INVALID_NAME));
    }
    if (std::any_of(request.args.begin(), request.args.end(), holds_nul)) {
        return std::unexpected(os_error_text(ERROR_INVALID_PARAMETER));
    }
    const std::wstring program = to_wide(request.program);
    std::wstring application;
    const bool bare = program.find_first_of(L"\\/:") == std::wstring::npos;
    if (bare) {
        auto found = search_program(program);
        if (!found) return std::unexpected(std::string("program not found"));
        application = std::move(*found);
    } else {
        application = program;
    }
    // The program's own name opens the command line, quoted; a quote in it could not be escaped.
    if (application.find(L'"') != std::wstring::npos) {
        return std::unexpected(os_error_text(ERROR_INVALID_NAME));
    }
    std::wstring line = L"\"" + application + L"\"";
    for (const auto& arg : request.args) {
        line += L' ';
        append_quoted(line, to_wide(arg));
    }
    std::wstring working_dir;
    if (request.working_dir) working_dir = to_wide(*request.working_dir);

    std::lock_guard lock(g_spawn_mutex);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    HANDLE copies[3] = {nullptr, nullptr, nullptr};
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    const HANDLE self = GetCurrentProcess();
    for (int i = 0; i < 3; ++i) {
        const HANDLE own = GetStdHandle(which[i]);
        if (own != nullptr && own != INVALID_HANDLE_VALUE) {
            if (!DuplicateHandle(self, own, self, &copies[i], 0, TRUE, DUPLICATE_SAME_ACCESS)) copies[i] = nullptr;
        }
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = copies[0];
    startup.hStdOutput = copies[1];
    startup.hStdError = copies[2];

    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        request.working_dir ? working_dir.c_str() : nullptr, &startup, &info);
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    for (HANDLE copy : copies) {
        if (copy != nullptr) CloseHandle(copy);
    }
    if (!started) return std::unexpected(os_error_text(static_cast<int>(error)));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return {};
}

std::string machine_id() {
    const std::string fallback = "unknown-machine";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS) {
        return fallback;
    }
    std::vector<BYTE> data(128);
    DWORD type = 0;
    LSTATUS status = ERROR_MORE_DATA;
    for (int attempt = 0; attempt < 8 && status == ERROR_MORE_DATA; ++attempt) {
        auto size = static_cast<DWORD>(data.size());
        status = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, data.data(), &size);
        if (status == ERROR_SUCCESS) data.resize(size);
        else if (status == ERROR_MORE_DATA) data.resize(size > data.size() ? size : data.size() * 2);
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return fallback;

    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    // Trimming removes no surrogate, so a lone one anywhere still fails the strict decoding.
    auto utf8 = from_wide_strict(trim_unicode_space(text));
    return utf8 ? *utf8 : fallback;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
    if (holds_nul(path)) return std::unexpected(os_error_text(ERROR_INVALID_NAME));
    HANDLE file = CreateFileW(to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error_text());
    // Only a file on disk is read: a pipe may never answer and a device may never end.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return std::unexpected(os_error_text(ERROR_INVALID_FUNCTION));
    }
    std::string data;
    char buf[16 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buf, sizeof buf, &got, nullptr)) {
            const std::string error = last_os_error_text();
            CloseHandle(file);
            return std::unexpected(error);
        }
        if (got == 0) break;
        data.append(buf, got);
    }
    CloseHandle(file);
    return data;
}

namespace {

std::expected<void, std::string> write_all(HANDLE file, std::string_view content) {
    while (!content.empty()) {
        DWORD wrote = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        if (!WriteFile(file, content.data(), chunk, &wrote, nullptr)) return std::unexpected(last_os_error_text());
        if (wrote == 0) return std::unexpected(std::string("failed to write whole buffer"));
        content.remove_prefix(wrote);
    }
    return {};
}

// The file a path names with every link followed, so a save writes through a link the user made;
// nothing when there is no such file yet.
struct ExistingFile {
    std::wstring path;
    DWORD attributes = 0;
    DWORD type = FILE_TYPE_DISK;
};

std::optional<ExistingFile> existing_file(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    ExistingFile found{path, 0, GetFileType(file)};
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info)) found.attributes = info.dwFileAttributes;
    std::wstring final_path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD n = GetFinalPathNameByHandleW(file, final_path.data(), static_cast<DWORD>(final_path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) break;
        if (n < final_path.size()) {
            final_path.resize(n);
            found.path = std::move(final_path);
            break;
        }
        final_path.resize(n);
    }
    CloseHandle(file);
    return found;
}

}  // namespace

std::expected<void, std::string> replace_file(const std::string& path, std::string_view content) {
    if (holds_nul(path)) return std::unexpected(os_error_text(ERROR_INVALID_NAME));
    const auto existing = existing_file(to_wide(path));
    const std::wstring target = existing ? existing->path : to_wide(path);
    // A folder, a device or a file the user made read-only is never written over.
    if (existing && ((existing->attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)) {
        return std::unexpected(os_error_text(ERROR_ACCESS_DENIED));
    }
    if (existing && existing->type != FILE_TYPE_DISK) return std::unexpected(os_error_text(ERROR_INVALID_FUNCTION));

    static std::atomic<unsigned> counter{0};
    std::wstring temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; file == INVALID_HANDLE_VALUE; ++attempt) {
        temp = target + L".tmp." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(counter.fetch_add(1));
        file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS && attempt < 100) continue;
        // A folder that takes no new file while the file itself may be written: the text goes into
        // the file in place. A reader may then meet it part way, the price of such a folder.
        if (error == ERROR_ACCESS_DENIED && existing) {
            HANDLE in_place = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (in_place == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error_text());
            auto written = write_all(in_place, content);
            if (written && !SetEndOfFile(in_place)) written = std::unexpected(last_os_error_text());
            if (!CloseHandle(in_place) && written) written = std::unexpected(last_os_error_text());
            return written;
        }
        return std::unexpected(os_error_text(static_cast<int>(error)));
    }
    std::expected<void, std::string> result = write_all(file, content);
    if (!CloseHandle(file) && result) result = std::unexpected(last_os_error_text());
    // The marks the user set on the file (hidden, system, not indexed) carry over to the new one.
    // ReplaceFileW would carry them too, but it does not replace in one step everywhere.
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (result && existing && (existing->attributes & kKept) != 0 &&
        !SetFileAttributesW(temp.c_str(), existing->attributes & kKept)) {
        result = std::unexpected(last_os_error_text());
    }
    if (result && !rename_over(temp, target)) {
        result = std::unexpected(last_os_error_text());
    }
    if (!result) DeleteFileW(temp.c_str());
    return result;
}

void FileLock::release() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing drops the lock
    handle_ = -1;
}

std::expected<std::optional<FileLock>, std::string> take_lock(const std::string& path, bool wait) {
    if (holds_nul(path)) return std::unexpected(os_error_text(ERROR_INVALID_NAME));
    const std::wstring wide = to_wide(path);
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A lock file that may not be written, in a folder that takes no new file, is still locked for reading.
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_ACCESS_DENIED);
    }
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error_text());
    FileLock lock(reinterpret_cast<std::intptr_t>(file));
    // Locks belong to the handle, so separate opens exclude each other within one process too, and
    // the system drops them with the handle when the process ends.
    OVERLAPPED whole{};
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
        if (!wait && GetLastError() == ERROR_LOCK_VIOLATION) return std::nullopt;
        return std::unexpected(last_os_error_text());
    }
    return std::optional<FileLock>(std::move(lock));
}

namespace {

struct HandleCloser {
    void operator()(void* handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Nobody may rename or delete a folder while it is held open.
constexpr ULONG kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::unexpected<std::string> refused_link() { return std::unexpected(os_error_text(ERROR_CANT_RESOLVE_FILENAME)); }

// Opens `name` in the folder `parent` without following a reparse point there.
NTSTATUS open_relative(HANDLE parent, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                       ULONG options, Handle& out) {
    out.reset();
    // A counted text holds at most 32,767 characters; a longer one would be cut, naming another file.
    constexpr NTSTATUS kStatusObjectNameInvalid = static_cast<NTSTATUS>(0xC0000033L);
    if (name.size() > 0x7FFF) return kStatusObjectNameInvalid;
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name.data());
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    const NTSTATUS status =
        NtCreateFile(&handle, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                     options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    out.reset(NT_SUCCESS(status) ? handle : nullptr);
    return status;
}

// Where the system says a handle is: its path on its volume, without the drive.
std::optional<std::wstring> volume_path(HANDLE handle) {
    std::vector<char> buffer(sizeof(FILE_NAME_INFO) + 512 * sizeof(wchar_t));
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
        if (GetFileInformationByHandleEx(handle, FileNameInfo, info, static_cast<DWORD>(buffer.size())))
            return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (GetLastError() != ERROR_MORE_DATA) return std::nullopt;
        buffer.resize(sizeof(FILE_NAME_INFO) + info->FileNameLength);
    }
    return std::nullopt;
}

// The checks on an opened child, made on its handle: no reparse point, and it lies directly in the
// parent under the name asked for (letter case aside). Answers the child's path.
std::expected<std::wstring, std::string> verify_child(HANDLE child, const std::wstring& parent_path,
                                                      std::wstring_view name) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(child, FileAttributeTagInfo, &tag, sizeof tag))
        return std::unexpected(last_os_error_text());
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return refused_link();
    auto path = volume_path(child);
    if (!path) return refused_link();
    const bool has_separator = !parent_path.empty() && parent_path.back() == L'\\';
    const std::size_t prefix = parent_path.size() + (has_separator ? 0 : 1);
    if (path->size() != prefix + name.size() || path->compare(0, parent_path.size(), parent_path) != 0 ||
        (*path)[prefix - 1] != L'\\' ||
        CompareStringOrdinal(path->c_str() + prefix, static_cast<int>(name.size()), name.data(),
                             static_cast<int>(name.size()), TRUE) != CSTR_EQUAL)
        return refused_link();
    return std::move(*path);
}

}  // namespace

std::expected<OpenedChild, std::string> open_folder(const std::string& path) {
    if (holds_nul(path)) return std::unexpected(os_error_text(ERROR_INVALID_NAME));
    Handle folder(CreateFileW(to_wide(path).c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (folder.get() == INVALID_HANDLE_VALUE) {
        (void)folder.release();
        return std::unexpected(last_os_error_text());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.get(), &info)) return std::unexpected(last_os_error_text());
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(os_error_text(ERROR_DIRECTORY));
    auto where = volume_path(folder.get());
    if (!where) return std::unexpected(last_os_error_text());
    return OpenedChild{reinterpret_cast<std::intptr_t>(folder.release()), std::move(*where)};
}

std::expected<OpenedChild, std::string> open_child(const OpenedChild& parent, std::wstring_view name,
                                                   ChildKind kind) {
    const auto in = reinterpret_cast<HANDLE>(parent.handle);
    Handle child;
    NTSTATUS status;
    bool existed = false;
    if (kind == ChildKind::folder) {
        status = open_relative(in, name, kFolderAccess, kFolderShare, FILE_OPEN_IF, FILE_DIRECTORY_FILE, child);
    } else {
        constexpr ACCESS_MASK access = GENERIC_WRITE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
        // A new file first: that never goes through whatever stands at the name. Only a file that
        // is there already is opened, never created, so a link to nothing cannot create its target.
        status = open_relative(in, name, access, FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE, child);
        existed = status == kStatusObjectNameCollision;
        if (existed) {
            status = open_relative(in, name, access, FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, child);
            // Something stands at the name, yet nothing can be opened there: a link that leads nowhere.
            const DWORD error = RtlNtStatusToDosError(status);
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return refused_link();
        }
    }
    if (!NT_SUCCESS(status)) return std::unexpected(os_error_text(static_cast<int>(RtlNtStatusToDosError(status))));
    auto where = verify_child(child.get(), parent.path, name);
    if (!where) return std::unexpected(where.error());
    // Truncated only once it is known to be the file it should be.
    if (existed && !SetEndOfFile(child.get())) return std::unexpected(last_os_error_text());
    return OpenedChild{reinterpret_cast<std::intptr_t>(child.release()), std::move(*where)};
}

}  // namespace vh::platform
