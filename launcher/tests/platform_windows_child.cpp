// A child for the process tests: writes its current folder and every argument, as the system's own
// command-line parser splits them, to the file named by VH_ECHO_OUT. Each record is UTF-8 ended by NUL.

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

}  // namespace

int main() {
    wchar_t target[MAX_PATH * 4];
    if (GetEnvironmentVariableW(L"VH_ECHO_OUT", target, MAX_PATH * 4) == 0) return 2;
    wchar_t cwd[MAX_PATH * 4];
    GetCurrentDirectoryW(MAX_PATH * 4, cwd);

    std::string records = utf8(cwd);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) records += utf8(argv[i]);
    LocalFree(argv);

    // Written beside the target and renamed, so the waiting test never reads half a file.
    const std::wstring partial = std::wstring(target) + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(file, records.data(), static_cast<DWORD>(records.size()), &written, nullptr);
    CloseHandle(file);
    return MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
