// A child for the process tests: writes its current folder and every argument, as the system's own
// command-line parser splits them, to the file named by VH_ECHO_OUT. Each record is UTF-8 ended by NUL.
//
// Built again under the names of the programs the launcher starts ("explorer.exe", "rundll32.exe",
// "Varnhold.exe"), it stands in for them: with VH_ECHO_DIR set instead, each start leaves a file of its
// own in that folder, named after the program and its process id, whose first record is the path of
// the program that ran.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;  // keeps the terminating NUL as the record's end
}

// The value of an environment variable, or nothing when it is unset.
std::wstring variable(const wchar_t* name) {
    wchar_t value[MAX_PATH * 4];
    const DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH * 4);
    return n > 0 && n < MAX_PATH * 4 ? std::wstring(value, n) : std::wstring();
}

}  // namespace

int main() {
    wchar_t self[MAX_PATH * 4];
    const DWORD self_size = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    const std::wstring self_path(self, self_size);

    std::wstring target = variable(L"VH_ECHO_OUT");
    std::string records;
    if (target.empty()) {
        const std::wstring folder = variable(L"VH_ECHO_DIR");
        if (folder.empty()) return 2;
        std::wstring name = self_path.substr(self_path.find_last_of(L"\\/") + 1);
        name = name.substr(0, name.rfind(L'.'));
        target = folder + L"\\" + name + L"-" + std::to_wstring(GetCurrentProcessId()) + L".rec";
        records = utf8(self_path.c_str());
    }
    wchar_t cwd[MAX_PATH * 4];
    GetCurrentDirectoryW(MAX_PATH * 4, cwd);

    records += utf8(cwd);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) records += utf8(argv[i]);
    LocalFree(argv);

    // Written beside the target and renamed, so the waiting test never reads half a file.
    const std::wstring partial = target + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(file, records.data(), static_cast<DWORD>(records.size()), &written, nullptr);
    CloseHandle(file);
    return MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
