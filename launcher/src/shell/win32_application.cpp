// The window shell on Win32 and WebView2: the one window "main" with the page inside, the bridge
// between page and program, event delivery, the dialogs and the task run-time.

#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <WebView2.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/platform.hpp"
#include "shell/application.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_script.hpp"
#include "shell/builtin_window.hpp"
#include "shell/main_queue.hpp"
#include "shell/page_files.hpp"
#include "shell/placement.hpp"
#include "shell/shell_host.hpp"

namespace vh::shell {
namespace {

using platform::from_wide;
using platform::to_wide;

constexpr UINT kRunJobs = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"VarnholdLauncherWindow";
constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";
constexpr WORD kAppIcon = 32512;
constexpr int kBaseDpi = 96;

// Holds one COM reference.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr& operator=(ComPtr other) {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() {
        if (p_) p_->Release();
    }
    // Takes over a reference the caller already owns.
    static ComPtr adopt(T* p) {
        ComPtr out;
        out.p_ = p;
        return out;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        *this = ComPtr();
        return &p_;
    }
    template <class U>
    ComPtr<U> query(REFIID iid) const {
        ComPtr<U> out;
        if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
        return out;
    }

private:
    T* p_ = nullptr;
};

// One WebView2 callback interface over a function: IUnknown with its own count and the one Invoke.
// COM interfaces have no virtual destructor by design; the object deletes itself as its own type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class I, class... A>
class Handler final : public I {
public:
    Handler(REFIID iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}
    virtual ~Handler() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&count_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&count_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

private:
    IID iid_;
    std::function<HRESULT(A...)> fn_;
    LONG count_ = 1;
};
#pragma GCC diagnostic pop

template <class I, class... A, class F>
ComPtr<I> make_handler(REFIID iid, F&& fn) {
    return ComPtr<I>::adopt(new Handler<I, A...>(iid, std::function<HRESULT(A...)>(std::forward<F>(fn))));
}

// A string the web view allocated with CoTaskMemAlloc.
struct CoString {
    LPWSTR text = nullptr;
    ~CoString() { CoTaskMemFree(text); }
    std::string utf8() const { return text ? from_wide(text) : std::string(); }
};

// Cancels a navigation that would leave our pages; true when it may go on.
bool let_through(ICoreWebView2NavigationStartingEventArgs* args) {
    CoString uri;
    args->get_Uri(&uri.text);
    if (ShellHost::may_navigate(uri.utf8())) return true;
    args->put_Cancel(TRUE);
    return false;
}

// A failed HRESULT as text: the system's message of a Win32 error, else the code in hex.
std::string hresult_text(HRESULT hr) {
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return platform::os_error_text(HRESULT_CODE(hr));
    char code[32];
    std::snprintf(code, sizeof code, "HRESULT 0x%08lX", static_cast<unsigned long>(hr));
    return code;
}

template <class F>
F user32_function(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

// Per-monitor DPI awareness, so the window keeps 1000 x 660 logical pixels at any display scale and
// across monitors; older systems fall back to system awareness.
void become_dpi_aware() {
    using SetContext = BOOL(WINAPI*)(HANDLE);
    if (auto set = user32_function<SetContext>("SetProcessDpiAwarenessContext")) {
        // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
        if (set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)))) return;
    }
    SetProcessDPIAware();
}

UINT dpi_of_window(HWND window) {
    using GetDpi = UINT(WINAPI*)(HWND);
    if (auto get = user32_function<GetDpi>("GetDpiForWindow")) {
        if (const UINT dpi = get(window)) return dpi;
    }
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : kBaseDpi;
}

UINT dpi_of_monitor(HMONITOR monitor) {
    using GetDpi = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    // Looked up once and kept for the life of the process.
    static const GetDpi get = [] {
        HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return shcore ? reinterpret_cast<GetDpi>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                      : nullptr;
    }();
    UINT x = 0, y = 0;
    if (get && SUCCEEDED(get(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && x) return x;
    return dpi_of_window(nullptr);
}

Monitor monitor_of(HMONITOR handle) {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(handle, &info);
    const RECT& r = info.rcMonitor;
    return Monitor{from_wide(info.szDevice), Point{r.left, r.top}, Size{r.right - r.left, r.bottom - r.top},
                   static_cast<double>(dpi_of_monitor(handle)) / kBaseDpi};
}

Rect rect_of(const RECT& r) { return Rect{Point{r.left, r.top}, Size{r.right - r.left, r.bottom - r.top}}; }

bool apps_use_dark_theme() {
    DWORD light = 1, size = sizeof light;
    const LSTATUS rc =
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    return rc == ERROR_SUCCESS && light == 0;
}

// The dialogs run on threads of their own, each in its own apartment, so the window never waits.
// Error: the thread could not be made (the work is then dropped unrun).
std::expected<void, std::string> on_dialog_thread(std::function<void()> work) {
    try {
        std::thread([work = std::move(work)] {
            const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
            work();
            if (SUCCEEDED(init)) CoUninitialize();
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("cannot show the dialog: ") + e.what());
    }
    return {};
}

std::optional<std::string> item_path(IShellItem* item) {
    CoString path;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path.text)) || !path.text) return std::nullopt;
    // A name that is not well-formed UTF-16 still counts as chosen, with U+FFFD in its place.
    return platform::from_wide(path.text);
}

// Shows one system file dialog owned by no window. The chosen paths; nothing for a cancel; an error
// when the dialog cannot be shown.
std::expected<std::optional<std::vector<std::string>>, std::string> run_file_dialog(const FileDialog& o) {
    ComPtr<IFileDialog> dialog;
    const HRESULT made =
        CoCreateInstance(o.save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                         o.save ? IID_IFileSaveDialog : IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put()));
    if (FAILED(made)) return std::unexpected(hresult_text(made));
    FILEOPENDIALOGOPTIONS flags = 0;
    dialog->GetOptions(&flags);
    flags |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
    if (o.directory) flags |= FOS_PICKFOLDERS | FOS_PATHMUSTEXIST;
    if (o.multiple) flags |= FOS_ALLOWMULTISELECT;
    if (o.save) flags |= FOS_OVERWRITEPROMPT;
    dialog->SetOptions(flags);
    if (o.title) dialog->SetTitle(to_wide(*o.title).c_str());
    if (o.default_path) {
        const std::wstring path = to_wide(*o.default_path);
        ComPtr<IShellItem> start;
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
            SUCCEEDED(SHCreateItemFromParsingName(path.c_str(), nullptr, IID_IShellItem,
                                                  reinterpret_cast<void**>(start.put())))) {
            dialog->SetFolder(start.get());
        } else if (o.save) {
            dialog->SetFileName(PathFindFileNameW(path.c_str()));
        }
    }
    const HRESULT shown = dialog->Show(nullptr);
    if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::nullopt;
    if (FAILED(shown)) return std::unexpected(hresult_text(shown));

    std::vector<std::string> paths;
    if (o.save || !o.multiple) {
        ComPtr<IShellItem> item;
        if (SUCCEEDED(dialog->GetResult(item.put()))) {
            if (auto path = item_path(item.get())) paths.push_back(std::move(*path));
        }
    } else {
        auto open = dialog.query<IFileOpenDialog>(IID_IFileOpenDialog);
        ComPtr<IShellItemArray> items;
        DWORD count = 0;
        if (open && SUCCEEDED(open->GetResults(items.put())) && SUCCEEDED(items->GetCount(&count))) {
            for (DWORD i = 0; i < count; ++i) {
                ComPtr<IShellItem> item;
                if (FAILED(items->GetItemAt(i, item.put()))) continue;
                if (auto path = item_path(item.get())) paths.push_back(std::move(*path));
            }
        }
    }
    return paths;
}

}  // namespace

struct Win32Shell final : ShellGlue, ShellHost {
    const AppContext* context = nullptr;

    HWND window = nullptr;
    HBRUSH background = nullptr;
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;
    // Why the web view could not be made, or why it died; the loop then ends and run() reports it.
    std::optional<std::string> start_error;
    // The page's own navigation that was let through and has not yet brought its document.
    std::optional<UINT64> pending_navigation;

    std::expected<void, std::string> run(const AppContext& ctx) override;
    std::expected<void, std::string> create_window();
    HRESULT on_environment(HRESULT result, ICoreWebView2Environment* created);
    void request_controller();
    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* created);
    std::expected<void, std::string> set_up_view();
    void fail_start(std::string why);
    HRESULT on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
    HRESULT on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
    HRESULT on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
    HRESULT load_start_page();
    LRESULT on_window_message(UINT message, WPARAM wp, LPARAM lp);
    void fit_view();

    void run_script(const std::string& script) override {
        if (view) view->ExecuteScript(to_wide(script).c_str(), nullptr);
    }
    void on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
    void show_folder_picker(PickFolderCallback callback) override;

    // ---- ShellGlue ----
    void minimize() override { ShowWindow(window, SW_MINIMIZE); }
    void close() override { PostMessageW(window, WM_CLOSE, 0, 0); }
    Answer start_dragging() override;
    void toggle_maximize() override { ShowWindow(window, IsZoomed(window) ? SW_RESTORE : SW_MAXIMIZE); }
    Size inner_size() override;
    Size outer_size() override;
    Point inner_position() override;
    Point outer_position() override;
    double scale_factor() override { return static_cast<double>(dpi_of_window(window)) / kBaseDpi; }
    std::string title() override;
    WindowFlags flags() override;
    bool dark_theme() override { return apps_use_dark_theme(); }
    std::optional<Monitor> current_monitor() override {
        return monitor_of_optional(MonitorFromWindow(window, MONITOR_DEFAULTTONULL), monitor_of);
    }
    std::optional<Monitor> primary_monitor() override {
        return monitor_of_optional(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), monitor_of);
    }
    std::vector<Monitor> monitors() override;
    std::optional<Monitor> monitor_at(Point point) override {
        return monitor_of_optional(MonitorFromPoint(POINT{point.x, point.y}, MONITOR_DEFAULTTONULL), monitor_of);
    }
    Point cursor_position() override {
        POINT p{};
        GetCursorPos(&p);
        return Point{p.x, p.y};
    }
    Size webview_size() override { return inner_size(); }
    void show_message(MessageDialog dialog, std::shared_ptr<Responder> responder) override;
    void show_file_dialog(FileDialog dialog, std::shared_ptr<Responder> responder) override;
};

// ---- calls from the page ----

void Win32Shell::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    CoString source, text;
    args->get_Source(&source.text);
    // A message that is not a string is not one of the bridge's: nothing to answer to.
    if (FAILED(args->TryGetWebMessageAsString(&text.text)) || !text.text) return;
    page_message(text.utf8(), is_own_page(source.utf8(), kWebView2Transport.origin));
}

// ---- the window and web view modules ----

Answer Win32Shell::start_dragging() {
    const int primary = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    if (!(GetAsyncKeyState(primary) & 0x8000)) {
        return std::unexpected(std::string("no mouse button is held on the window"));
    }
    // The system's own move loop, as if the press had been on a title bar.
    POINT cursor{};
    GetCursorPos(&cursor);
    ReleaseCapture();
    PostMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
    return json::Value();
}

Size Win32Shell::inner_size() {
    RECT r{};
    GetClientRect(window, &r);
    return Size{r.right - r.left, r.bottom - r.top};
}

Size Win32Shell::outer_size() {
    RECT r{};
    GetWindowRect(window, &r);
    return Size{r.right - r.left, r.bottom - r.top};
}

Point Win32Shell::inner_position() {
    POINT p{0, 0};
    ClientToScreen(window, &p);
    return Point{p.x, p.y};
}

Point Win32Shell::outer_position() {
    RECT r{};
    GetWindowRect(window, &r);
    return Point{r.left, r.top};
}

std::string Win32Shell::title() {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return from_wide(text);
}

WindowFlags Win32Shell::flags() {
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    const LONG_PTR ex_style = GetWindowLongPtrW(window, GWL_EXSTYLE);
    WindowFlags f;
    f.minimized = IsIconic(window);
    f.maximized = IsZoomed(window);
    f.focused = GetForegroundWindow() == window;
    f.decorated = (style & WS_CAPTION) == WS_CAPTION;
    f.resizable = style & WS_THICKFRAME;
    f.visible = IsWindowVisible(window);
    f.enabled = IsWindowEnabled(window);
    f.always_on_top = ex_style & WS_EX_TOPMOST;
    return f;
}

std::vector<Monitor> Win32Shell::monitors() {
    std::vector<Monitor> out;
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
            reinterpret_cast<std::vector<Monitor>*>(data)->push_back(monitor_of(monitor));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

// ---- dialogs ----

void Win32Shell::show_message(MessageDialog dialog, std::shared_ptr<Responder> responder) {
    const UINT icon = dialog.kind == MessageKind::Warning ? MB_ICONWARNING
                      : dialog.kind == MessageKind::Error ? MB_ICONERROR
                                                          : MB_ICONINFORMATION;
    auto started = on_dialog_thread([responder, body = to_wide(dialog.text), caption = to_wide(dialog.title), icon] {
        MessageBoxW(nullptr, body.c_str(), caption.c_str(), MB_OK | icon);
        responder->answer(json::Value());
    });
    if (!started) responder->answer(std::unexpected(started.error()));
}

void Win32Shell::show_file_dialog(FileDialog dialog, std::shared_ptr<Responder> responder) {
    auto started = on_dialog_thread([responder, o = std::move(dialog)] {
        auto chosen = run_file_dialog(o);
        if (!chosen) return responder->answer(std::unexpected(chosen.error()));
        responder->answer(*chosen ? file_dialog_answer(std::move(**chosen), o.multiple) : json::Value());
    });
    if (!started) responder->answer(std::unexpected(started.error()));
}

void Win32Shell::show_folder_picker(PickFolderCallback callback) {
    // No owner window, title or start folder: the player's own system dialog, which leaves the
    // launcher usable while it is open.
    // A dialog that cannot be shown drops the callback uncalled, which answers the call as a closed channel.
    (void)on_dialog_thread([q = queue, cb = std::move(callback)]() mutable {
        FileDialog o;
        o.directory = true;
        auto chosen = run_file_dialog(o);
        if (!chosen) return;  // could not be shown: the callback goes uncalled
        std::optional<std::string> folder;
        if (*chosen && !(*chosen)->empty()) folder = std::move((*chosen)->front());
        q->post([cb = std::move(cb), folder = std::move(folder)]() mutable { cb(std::move(folder)); });
    });
}

// ---- the page's files and navigation ----

void Win32Shell::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    // The filter hands over only requests under our origin, and each of them is answered here: one left
    // unanswered would go to the network, where anything on the loopback port could pose as our page.
    ComPtr<ICoreWebView2WebResourceRequest> request;
    CoString uri;
    std::expected<ServedFile, std::string> file = std::unexpected(std::string("the request cannot be read"));
    if (SUCCEEDED(args->get_Request(request.put())) && SUCCEEDED(request->get_Uri(&uri.text))) {
        const std::string address = uri.utf8();
        const auto path = page_path(address, kWebView2Transport.origin);
        if (!path) return;  // not ours: left to the web view
        file = serve_page_file(context->page_files, *path);
    }
    ComPtr<IStream> body;
    int status = 200;
    std::wstring reason = L"OK", headers;
    if (file) {
        body = ComPtr<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(file->bytes.data()),
                                                        static_cast<UINT>(file->bytes.size())));
        headers = L"Content-Type: " + to_wide(file->type);
    } else {
        status = 500;
        reason = to_wide(file.error());
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(environment->CreateWebResourceResponse(body.get(), status, reason.c_str(), headers.c_str(),
                                                         response.put()))) {
        args->put_Response(response.get());
    }
}

// ---- building and running ----

void Win32Shell::fail_start(std::string why) {
    if (!start_error) start_error = std::move(why);
    if (window) DestroyWindow(window);
}

HRESULT Win32Shell::on_environment(HRESULT result, ICoreWebView2Environment* created) {
    if (FAILED(result) || !created) {
        fail_start("the WebView2 environment could not be created: " + hresult_text(FAILED(result) ? result : E_FAIL));
        return S_OK;
    }
    environment = ComPtr<ICoreWebView2Environment>::adopt(created);
    created->AddRef();
    if (window) request_controller();
    return S_OK;
}

void Win32Shell::request_controller() {
    auto done =
        make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [this](HRESULT hr, ICoreWebView2Controller* made) { return on_controller(hr, made); });
    const HRESULT hr = environment->CreateCoreWebView2Controller(window, done.get());
    if (FAILED(hr)) fail_start("the web view could not be created: " + hresult_text(hr));
}

HRESULT Win32Shell::on_controller(HRESULT result, ICoreWebView2Controller* created) {
    if (!window) return S_OK;  // closed while the web view was being made
    if (FAILED(result) || !created) {
        fail_start("the web view could not be created: " + hresult_text(FAILED(result) ? result : E_FAIL));
        return S_OK;
    }
    controller = ComPtr<ICoreWebView2Controller>::adopt(created);
    created->AddRef();
    if (auto ready = set_up_view(); !ready) fail_start("the web view could not be set up: " + ready.error());
    return S_OK;
}

std::expected<void, std::string> Win32Shell::set_up_view() {
    const auto check = [](HRESULT hr, const char* what) -> std::expected<void, std::string> {
        if (FAILED(hr)) return std::unexpected(std::string(what) + ": " + hresult_text(hr));
        return {};
    };
    if (auto ok = check(controller->get_CoreWebView2(view.put()), "get_CoreWebView2"); !ok) return ok;

    // Developer tools stay off, and so does zoom (Ctrl + wheel, Ctrl + plus or minus), which would
    // scale the fixed-size page inside its fixed-size window; every other setting keeps the default.
    ComPtr<ICoreWebView2Settings> settings;
    if (auto ok = check(view->get_Settings(settings.put()), "get_Settings"); !ok) return ok;
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    // Pinch zoom is a setting of its own (of a newer interface: optional) and on by default, so a touch
    // screen would still scale the page.
    if (auto settings5 = settings.query<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5)) {
        settings5->put_IsPinchZoomEnabled(FALSE);
    }
    // The page's own background, so no white frame shows before it paints (a newer interface: optional).
    if (auto controller2 = controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
        const Rgb bg = context->window.background;
        controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, bg.r, bg.g, bg.b});
    }

    for (std::string_view script : context->bridge_scripts) {
        if (auto ok = check(view->AddScriptToExecuteOnDocumentCreated(to_wide(script).c_str(), nullptr),
                            "AddScriptToExecuteOnDocumentCreated");
            !ok) {
            return ok;
        }
    }

    EventRegistrationToken token{};
    const std::wstring filter = to_wide(std::string(kWebView2Transport.origin) + "/*");
    if (auto ok = check(view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                        "AddWebResourceRequestedFilter");
        !ok) {
        return ok;
    }
    auto resources = make_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2WebResourceRequestedEventArgs*>(
        IID_ICoreWebView2WebResourceRequestedEventHandler,
        [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            serve(args);
            return S_OK;
        });
    if (auto ok = check(view->add_WebResourceRequested(resources.get(), &token), "add_WebResourceRequested"); !ok) {
        return ok;
    }

    auto messages = make_handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>(
        IID_ICoreWebView2WebMessageReceivedEventHandler,
        [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            on_message(args);
            return S_OK;
        });
    if (auto ok = check(view->add_WebMessageReceived(messages.get(), &token), "add_WebMessageReceived"); !ok) {
        return ok;
    }

    auto navigation = make_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                   ICoreWebView2NavigationStartingEventArgs*>(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) { return on_navigation_starting(args); });
    if (auto ok = check(view->add_NavigationStarting(navigation.get(), &token), "add_NavigationStarting"); !ok) {
        return ok;
    }
    // The old document lives on until the new one takes its place: only then do answers meant for it
    // stop, and do its listeners go with it.
    auto loading = make_handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
                                ICoreWebView2ContentLoadingEventArgs*>(
        IID_ICoreWebView2ContentLoadingEventHandler, [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
            pending_navigation.reset();
            new_document();
            return S_OK;
        });
    if (auto ok = check(view->add_ContentLoading(loading.get(), &token), "add_ContentLoading"); !ok) return ok;
    auto completed = make_handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                  ICoreWebView2NavigationCompletedEventArgs*>(
        IID_ICoreWebView2NavigationCompletedEventHandler,
        [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) { return on_navigation_completed(args); });
    if (auto ok = check(view->add_NavigationCompleted(completed.get(), &token), "add_NavigationCompleted"); !ok) {
        return ok;
    }
    auto frames = make_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                               ICoreWebView2NavigationStartingEventArgs*>(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            let_through(args);
            return S_OK;
        });
    if (auto ok = check(view->add_FrameNavigationStarting(frames.get(), &token), "add_FrameNavigationStarting"); !ok) {
        return ok;
    }
    // The page opens links through open_url; a new window is never made.
    auto windows = make_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2NewWindowRequestedEventArgs*>(
        IID_ICoreWebView2NewWindowRequestedEventHandler,
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            args->put_Handled(TRUE);
            return S_OK;
        });
    if (auto ok = check(view->add_NewWindowRequested(windows.get(), &token), "add_NewWindowRequested"); !ok) {
        return ok;
    }
    auto failures = make_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                                 ICoreWebView2ProcessFailedEventArgs*>(
        IID_ICoreWebView2ProcessFailedEventHandler,
        [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) { return on_process_failed(args); });
    if (auto ok = check(view->add_ProcessFailed(failures.get(), &token), "add_ProcessFailed"); !ok) return ok;

    fit_view();
    controller->put_IsVisible(TRUE);
    if (auto ok = check(load_start_page(), "Navigate"); !ok) return ok;
    if (GetForegroundWindow() == window) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return {};
}

HRESULT Win32Shell::load_start_page() {
    return view->Navigate(to_wide(start_address(kWebView2Transport, context->window.start_page)).c_str());
}

HRESULT Win32Shell::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    if (!let_through(args)) return S_OK;
    // Events sent from now on are for the document this navigation brings, not the one still shown.
    UINT64 id = 0;
    args->get_NavigationId(&id);
    pending_navigation = id;
    navigation_started();
    return S_OK;
}

HRESULT Win32Shell::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
    UINT64 id = 0;
    args->get_NavigationId(&id);
    // Ended without a new document (it failed or another took its place): the old page stays and
    // hears what was kept. A navigation that was superseded leaves the newer one's hold alone.
    if (pending_navigation == id) {
        pending_navigation.reset();
        navigation_ended();
    }
    return S_OK;
}

HRESULT Win32Shell::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
        // The page died with its renderer and an error page without our title bar stands in its place:
        // the start page again gives the player back the window's buttons. The dead page is gone at
        // once: a navigation it had on its way brings nothing to it, and what is sent meanwhile waits
        // for the page that comes back.
        if (!view) return S_OK;
        pending_navigation.reset();
        if (auto back = page_died(); !back) {
            fail_start(back.error());
            return S_OK;
        }
        if (const HRESULT hr = load_start_page(); FAILED(hr)) {
            fail_start("the start page could not be loaded again: " + hresult_text(hr));
        }
    } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        // The web view has closed itself for good: nothing more is asked of it, and the launcher ends
        // as when it cannot start.
        view = ComPtr<ICoreWebView2>();
        controller = ComPtr<ICoreWebView2Controller>();
        fail_start("the web view's browser process ended unexpectedly");
    }
    // Other processes are restarted by the web view itself, and an unresponsive page may recover.
    return S_OK;
}

void Win32Shell::fit_view() {
    if (!controller) return;
    RECT bounds{};
    GetClientRect(window, &bounds);
    controller->put_Bounds(bounds);
}

LRESULT Win32Shell::on_window_message(UINT message, WPARAM wp, LPARAM lp) {
    switch (message) {
    case kRunJobs:
        queue->run();
        return 0;
    case WM_SIZE:
        fit_view();
        return 0;
    case WM_MOVE:
        // The web view places its own pop-ups (tooltips, the find bar) and answers the page's
        // window.screenX from where it last heard the window was.
        if (controller) controller->NotifyParentWindowPositionChanged();
        return 0;
    case WM_DPICHANGED: {
        // The same logical size on the new monitor: the system suggests the rectangle.
        const RECT* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_GETMINMAXINFO: {
        // Fixed size: the configured size at the window's scale is both its least and its most.
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        const int dpi = static_cast<int>(dpi_of_window(window));
        const int w = scaled(context->window.min_width, dpi), h = scaled(context->window.min_height, dpi);
        info->ptMinTrackSize = POINT{w, h};
        if (!context->window.resizable) info->ptMaxTrackSize = info->ptMaxSize = POINT{w, h};
        return 0;
    }
    case WM_SYSCOMMAND: {
        const WPARAM command = wp & 0xFFF0;
        if (!context->window.resizable && (command == SC_MAXIMIZE || command == SC_SIZE)) return 0;
        break;
    }
    case WM_ACTIVATE:
        if (LOWORD(wp) != WA_INACTIVE && controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        queue->close();
        if (controller) controller->Close();
        view = ComPtr<ICoreWebView2>();
        controller = ComPtr<ICoreWebView2Controller>();
        window = nullptr;
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wp, lp);
}

std::expected<void, std::string> Win32Shell::create_window() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    const WindowConfig& config = context->window;
    background = CreateSolidBrush(RGB(config.background.r, config.background.g, config.background.b));

    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    // The system's drop shadow around the frameless window.
    cls.style = CS_DROPSHADOW;
    cls.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wp, LPARAM lp) -> LRESULT {
        if (message == WM_NCCREATE) {
            auto* self = static_cast<Win32Shell*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
            self->window = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self || !self->window) return DefWindowProcW(hwnd, message, wp, lp);
        return self->on_window_message(message, wp, lp);
    };
    cls.hInstance = instance;
    cls.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kAppIcon), IMAGE_ICON,
                                              GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    cls.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kAppIcon), IMAGE_ICON,
                                                GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    cls.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512) /* IDC_ARROW */);
    cls.hbrBackground = background;
    cls.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&cls)) {
        return std::unexpected("cannot register the window class: " + platform::last_os_error_text());
    }

    // On the primary monitor at its scale, centred in what the task bar leaves free unless the
    // configuration leaves the place to the system. A pop-up window has no title bar, border or
    // system buttons; the minimise box lets the task bar button minimise it.
    const HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(monitor, &info);
    const Placement place = window_placement(rect_of(info.rcWork), static_cast<int>(dpi_of_monitor(monitor)),
                                             Size{config.width, config.height}, config.centered);
    const int x = place.position ? place.position->x : CW_USEDEFAULT;
    const int y = place.position ? place.position->y : CW_USEDEFAULT;
    const int width = place.size.width, height = place.size.height;
    DWORD style = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    if (config.resizable) style |= WS_THICKFRAME | (config.maximizable ? WS_MAXIMIZEBOX : 0);
    if (config.decorations) style |= WS_CAPTION;
    const std::wstring title = to_wide(config.title);
    if (!CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, title.c_str(), style, x, y, width, height, nullptr, nullptr,
                         instance, this)) {
        return std::unexpected("cannot create the window: " + platform::last_os_error_text());
    }
    // One message stands for every job waiting, so a busy loop never nears the system's cap on
    // posted messages; once the window is gone the message cannot be posted and the jobs wait unrun.
    queue->attach([target = window] { return PostMessageW(target, kRunJobs, 0, 0) != FALSE; });
    return {};
}

std::expected<void, std::string> Win32Shell::run(const AppContext& ctx) {
    context = &ctx;
    make_bridge(ctx, *this);

    // The loader comes from our own folder by its full path, never through the DLL search order.
    const std::wstring folder = platform::module_dir();
    if (folder.empty()) {
        return std::unexpected("the launcher's own folder is unknown: " + platform::last_os_error_text());
    }
    const std::wstring loader_path = folder + L"\\" + kLoaderName;
    HMODULE loader = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!loader) {
        return std::unexpected("cannot load " + from_wide(loader_path) + ": " + platform::last_os_error_text());
    }
    using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    auto create_environment = reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!create_environment) {
        return std::unexpected(from_wide(loader_path) + " has no CreateCoreWebView2EnvironmentWithOptions");
    }

    // The web view keeps its data in our folder under the local application data, and nowhere else.
    const auto local = platform::local_app_data_dir();
    if (!local) return std::unexpected(std::string("the local application-data folder is unknown"));
    const std::wstring data_folder =
        to_wide(platform::join_path(platform::join_path(*local, ctx.identity.identifier), "WebView2"));

    // Before anything can make a window (COM's apartment makes a hidden one).
    become_dpi_aware();
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) return std::unexpected("COM could not be started: " + hresult_text(com));

    // The environment first: without a runtime this fails at once, before any window shows.
    auto created =
        make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [this](HRESULT hr, ICoreWebView2Environment* env) { return on_environment(hr, env); });
    const HRESULT started = create_environment(nullptr, data_folder.c_str(), nullptr, created.get());
    if (FAILED(started)) {
        return std::unexpected("the WebView2 runtime cannot be started (is it installed?): " + hresult_text(started));
    }
    if (start_error) return std::unexpected(*start_error);
    if (auto made = create_window(); !made) return made;
    if (environment) request_controller();  // the environment was ready before the window

    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    SetForegroundWindow(window);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    queue->close();
    if (start_error) return std::unexpected(*start_error);
    return {};
}

std::unique_ptr<ShellHost> make_shell_host() { return std::make_unique<Win32Shell>(); }

void report_startup_failure(const std::string& message) {
    const std::string line = message + "\n";
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    // Whoever gave us a standard error stream (a console, a pipe, a file, even NUL) reads it there.
    // A program started from the desktop has none: only then is the text shown in a box, so a
    // test, which always captures the stream, can never be left waiting on one.
    if (err && err != INVALID_HANDLE_VALUE) {
        DWORD mode = 0, written = 0;
        if (GetConsoleMode(err, &mode)) {
            // A console would read bytes in its own code page: it is given the text itself.
            const std::wstring text = to_wide(line);
            WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
            return;
        }
        if (GetFileType(err) != FILE_TYPE_UNKNOWN) {
            // A pipe or a file gets UTF-8, byte for byte, whatever the system's code page.
            WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            return;
        }
    }
    MessageBoxW(nullptr, to_wide(message).c_str(), L"Varnhold", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace vh::shell
