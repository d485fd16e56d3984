// A stand-in for WebView2Loader.dll, for the Windows tests only. It exports the loader's entry point
// CreateCoreWebView2EnvironmentWithOptions and implements the few COM interfaces the launcher's shell
// calls, with no browser behind them, so a test can play the page.
//
// The test talks to it through a control folder named by the environment variable
// VARNHOLD_WEBVIEW2_DOUBLE (nothing else reads it):
//   actions.jsonl     one JSON action a line, appended by the test; each runs on the UI thread, in order
//   transcript.jsonl  one JSON record a line, written by the double as the shell calls it and as
//                     actions end (see README.md beside this file)
//   fail              optional; "environment", "environment-handler" or "controller" makes that step
//                     of creating the web view fail
// Without the variable the double still works, silently.

#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "com.hpp"
#include "json/json.hpp"

namespace vh::webview2_double {
namespace {

using json::Object;
using json::Value;

// ---- the control channel ----

std::wstring control_file(const wchar_t* name) {
    wchar_t folder[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"VARNHOLD_WEBVIEW2_DOUBLE", folder, MAX_PATH);
    // GetEnvironmentVariableW returns 0 when the variable is unset or empty, and a count of at
    // least MAX_PATH when the folder does not fit the buffer. Both cases give an empty path, which
    // every caller reads as "no control folder" and then does nothing.
    if (n == 0 || n >= MAX_PATH) return {};
    // The length n from the call above is used as is, so the path is exactly the folder, a
    // backslash and the file name. Whether the file exists is left to the caller's CreateFileW.
    return std::wstring(folder, n) + L"\\" + name;
}

// Appends one JSON record a line to transcript.jsonl. The file is opened on the first write and
// never reopened. If there is no control folder or the open fails, file_ stays invalid and every
// later record is dropped without notice. The mutex lets the UI thread and any thread that meets a
// wrong_thread check write without mixing their lines.
class Transcript {
public:
    void write(const Object& record) {
        std::lock_guard lock(mutex_);
        // The first write settles the handle once for all: opened_ is set before the attempt, so a
        // failed open is not retried on later writes.
        if (!opened_) {
            opened_ = true;
            const std::wstring path = control_file(L"transcript.jsonl");
            if (!path.empty()) {
                // CREATE_ALWAYS empties any transcript left from an earlier run. The share flags
                // let the test read the file while the double still holds it open for writing.
                file_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            }
        }
        // Without a file the record is still built by callers, but here it goes nowhere, which is
        // how the double runs silently without the variable.
        if (file_ == INVALID_HANDLE_VALUE) return;
        std::string line = json::write(Value(record));
        // The trailing newline ends each record, so the test can split the file into whole lines
        // even while later ones are still being written.
        line += '\n';
        DWORD written = 0;
        // The line goes out in a single WriteFile while the lock is held, so two records never
        // share or split a line.
        WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }

private:
    // Guards opened_, file_ and the writes themselves.
    std::mutex mutex_;
    bool opened_ = false;
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

Transcript& transcript() {
    static Transcript* t = new Transcript;  // lives until the process ends, for late writers too
    return *t;
}

// Passes the object straight to the shared transcript; fields keep the order they were given in.
void record(Object fields) { transcript().write(fields); }

// fields is taken by value, and "call" is put in front so the method name leads the line. For
// example, record_call("Navigate", {{"uri", ...}}) writes {"call":"Navigate","uri":...}.
void record_call(const char* method, Object fields = {}) {
    fields.insert(fields.begin(), {"call", Value(method)});
    record(std::move(fields));
}

// Writes "unimplemented" with the "Interface::method" text the macro below builds, then returns
// E_NOTIMPL, so a test can tell which unsupported call the shell made.
HRESULT not_implemented(const char* method) {
    record({{"unimplemented", Value(method)}});
    return E_NOTIMPL;
}

// Read again on every call rather than cached, so a test can change or delete the fail file
// between two steps of creating the web view. A missing folder or a missing file both mean no
// failure.
std::string fail_mode() {
    const std::wstring path = control_file(L"fail");
    if (path.empty()) return {};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // If the file cannot be opened, the mode is empty and no step fails.
    if (file == INVALID_HANDLE_VALUE) return {};
    char buffer[64];
    DWORD got = 0;
    // Only the first 64 bytes count. ReadFile sets got to zero before it reads, so a failed read
    // leaves an empty mode.
    ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(file);
    // Trailing newlines, carriage returns and spaces are trimmed, so a file holding
    // "controller\r\n" matches "controller". Leading whitespace is kept.
    std::string mode(buffer, got);
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r' || mode.back() == ' ')) mode.pop_back();
    return mode;
}

// A null pointer becomes JSON null, while an empty string becomes "", because narrow returns an
// empty string for both. This keeps "not given" apart from "given empty" in the transcript.
Value text_or_null(const wchar_t* text) { return text ? Value(narrow(text)) : Value(); }

// Standard base64 with '=' padding, so response bodies of any bytes can sit in a JSON string.
std::string base64(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every three input bytes, or a last partial group, become four characters. For 4 bytes this
    // reserves (4+2)/3*4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // n is the number of bytes left in this group, capped at 3. For 4 input bytes, the second
        // group has n = 1.
        const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        // The group's bytes are packed big-endian into 24 bits, first byte highest. Each byte is
        // cast to unsigned char first so that bytes above 127 do not sign-extend into the other
        // bits.
        std::uint32_t chunk = static_cast<unsigned char>(bytes[i]) << 16;
        if (n > 1) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (n > 2) chunk |= static_cast<unsigned char>(bytes[i + 2]);
        // Each output character takes six of the 24 bits, from the highest down.
        out += digits[(chunk >> 18) & 63];
        out += digits[(chunk >> 12) & 63];
        // Positions with no input byte become '='. A last group of 1 byte ends in "==" and one of
        // 2 bytes in "=", so 4 bytes give 6 data characters and 2 pads.
        out += n > 1 ? digits[(chunk >> 6) & 63] : '=';
        out += n > 2 ? digits[chunk & 63] : '=';
    }
    return out;
}

// ---- the UI thread ----

// The mouse presses and releases the UI thread takes from its queue, as records: a page's own handler of
// a press runs only once the web view has it, so a test that plays the page waits for the record first.
LRESULT CALLBACK watch_buttons(int code, WPARAM removed, LPARAM message) {
    // The WH_GETMESSAGE hook also sees PeekMessage calls with PM_NOREMOVE. Counting only messages
    // taken off the queue writes each press once, however often the loop peeks at it.
    if (code == HC_ACTION && removed == PM_REMOVE) {
        const char* name = nullptr;
        // For HC_ACTION the lParam is the MSG being retrieved. Only these four button messages are
        // named; all others pass by without a record.
        switch (reinterpret_cast<const MSG*>(message)->message) {
            case WM_LBUTTONDOWN: name = "WM_LBUTTONDOWN"; break;
            case WM_LBUTTONUP: name = "WM_LBUTTONUP"; break;
            case WM_RBUTTONDOWN: name = "WM_RBUTTONDOWN"; break;
            case WM_RBUTTONUP: name = "WM_RBUTTONUP"; break;
            default: break;
        }
        if (name) record({{"input", Value(name)}});
    }
    // The message is always passed on unchanged, so the shell's loop and other hooks still get it.
    return CallNextHookEx(nullptr, code, removed, message);
}

// Work for the thread that created the environment, run from its message loop one job a message,
// the way the real web view calls its handlers.
class UiThread {
public:
    // Binds the object to the calling thread. The hook watches only that thread's queue. The
    // message-only window belongs to that thread, so its messages are dispatched only by that
    // thread's loop, which is what makes posted jobs run there.
    UiThread() : thread_(GetCurrentThreadId()) {
        SetWindowsHookExW(WH_GETMESSAGE, &watch_buttons, nullptr, thread_);
        WNDCLASSW wc{};
        wc.lpfnWndProc = &UiThread::proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VarnholdWebView2Double";
        RegisterClassW(&wc);
        // this is passed as the creation parameter so proc can find the object from WM_NCCREATE
        // on, before any job message can arrive.
        window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, this);
    }

    // Compares thread ids only, so it holds on the thread that ran the constructor and nowhere
    // else.
    bool here() const { return GetCurrentThreadId() == thread_; }

    // May be called from any thread, such as the action reader. The job is queued under the lock
    // before the message is posted, so each kRun message finds its job. Jobs run in the order they
    // were posted, one per message.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        PostMessageW(window_, kRun, 0, 0);
    }

private:
    // A private message in the application's range, which no system code sends to this window.
    static constexpr UINT kRun = WM_APP + 1;

    // The window procedure: it stores the owner at creation and runs one queued job for each kRun
    // message.
    static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        // WM_NCCREATE is the first message that carries CREATESTRUCTW, so the owner pointer is
        // stored in GWLP_USERDATA before the window can receive anything else.
        if (message == WM_NCCREATE) {
            auto* self = static_cast<UiThread*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        if (message == kRun) {
            auto* self = reinterpret_cast<UiThread*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            std::function<void()> job;
            {
                std::lock_guard lock(self->mutex_);
                // Guards against a kRun that finds nothing queued; such a message is simply
                // ignored.
                if (self->jobs_.empty()) return 0;
                job = std::move(self->jobs_.front());
                self->jobs_.pop_front();
            }
            // The job runs outside the lock, so it can post further jobs, as Navigate and the
            // completion handlers do, without deadlocking on mutex_.
            job();
            return 0;
        }
        // Every other message gets the default handling, including the creation messages the
        // window needs to come into being.
        return DefWindowProcW(window, message, wparam, lparam);
    }

    DWORD thread_;
    HWND window_ = nullptr;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
};

// Null until the first CreateCoreWebView2EnvironmentWithOptions. While null, on_ui_thread refuses
// every call, since no thread counts as the UI thread yet.
UiThread* ui = nullptr;

// A caller asked one of the objects for an interface the double does not have (a newer one, say).
void record_refused(const char* of, REFIID iid) {
    // StringFromGUID2 writes the braced GUID text, 39 characters with the terminator, which fits
    // the 64-character buffer.
    wchar_t text[64];
    StringFromGUID2(iid, text, 64);
    // The record names both the interface id that was asked for and the object that refused it.
    record({{"no_interface", Value(narrow(text))}, {"of", Value(of)}});
}

// The web view's objects answer only on the UI thread, as the real ones do.
bool on_ui_thread(const char* method) {
    // A false result has already written a wrong_thread record. Callers then return
    // RPC_E_WRONG_THREAD without recording the call itself.
    if (ui && ui->here()) return true;
    record({{"wrong_thread", Value(method)}});
    return false;
}

// The method name is stringized and joined to the interface literal, so
// VH_NOT_IMPLEMENTED("ICoreWebView2", Reload) records "ICoreWebView2::Reload". The parameters are
// listed as types only, with no names.
#define VH_NOT_IMPLEMENTED(iface, method, ...) \
    HRESULT STDMETHODCALLTYPE method(__VA_ARGS__) override { return not_implemented(iface "::" #method); }

// ---- events ----

// An event the shell may subscribe to: add_NAME and remove_NAME over one list of handlers.
#define VH_EVENT(name, handler, list)                                                                       \
    HRESULT STDMETHODCALLTYPE add_##name(handler* h, EventRegistrationToken* token) override {                \
        return list.add("add_" #name, h, token);                                                             \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken token) override {                          \
        return list.remove("remove_" #name, token);                                                          \
    }

// One counter for every handler list of every web view, starting at 1, so no two registrations
// ever share a token. It is touched only after add's UI-thread check, which is why a plain integer
// does.
INT64 next_token = 1;

// Each event keeps its own list of handlers, held as pairs of token and counted reference.
template <class Handler>
class Handlers {
public:
    // The thread and null checks come before the token is taken, so a refused add uses up no token
    // and leaves *token untouched. The shared reference keeps the handler alive until it is
    // removed or the web view ends.
    HRESULT add(const char* method, Handler* handler, EventRegistrationToken* token) {
        if (!on_ui_thread(method)) return RPC_E_WRONG_THREAD;
        if (!handler || !token) return E_POINTER;
        // With tokens handed out from 1, a first add_ on a fresh process gets token 1 and the
        // next, on any event, gets 2.
        token->value = next_token++;
        list_.emplace_back(token->value, Ref<Handler>::share(handler));
        record_call(method);
        return S_OK;
    }
    HRESULT remove(const char* method, EventRegistrationToken token) {
        if (!on_ui_thread(method)) return RPC_E_WRONG_THREAD;
        // Removes by token value only. An unknown or already removed token changes nothing, yet
        // still returns S_OK and is recorded, the same as a real removal.
        std::erase_if(list_, [&](const auto& entry) { return entry.first == token.value; });
        record_call(method);
        return S_OK;
    }
    // Each handler in the order added; a handler removed on the way still runs this once.
    template <class Sender, class Args>
    void fire(Sender* sender, Args* args) {
        // Copying the list takes a reference to each handler, so a handler removed during the loop
        // stays alive and still runs this once. A handler added during the loop waits for the next
        // fire.
        const auto snapshot = list_;
        for (const auto& entry : snapshot) entry.second->Invoke(sender, args);
    }

private:
    // Kept in the order handlers were added, which fixes the order fire calls them in.
    std::vector<std::pair<INT64, Ref<Handler>>> list_;
};

// ---- event arguments ----

class WebMessageArgs final
    : public Unknown<ICoreWebView2WebMessageReceivedEventArgs, &IID_ICoreWebView2WebMessageReceivedEventArgs> {
public:
    // json holds the message as JSON text. string is present only when the page posted a plain
    // string.
    WebMessageArgs(std::wstring source, std::wstring json, std::optional<std::wstring> string)
        : source_(std::move(source)), json_(std::move(json)), string_(std::move(string)) {}

    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override { return hand_out(source_, value); }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override { return hand_out(json_, value); }
    // Mirrors the two ways a page can post a message: as a string or as any other JSON value.
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        // A message posted as JSON has no string form. The out-parameter is cleared so the caller
        // holds no stale pointer.
        if (!string_) {
            if (value) *value = nullptr;
            return E_INVALIDARG;  // the page posted something other than a string
        }
        return hand_out(*string_, value);
    }

private:
    // Each getter hands out a new CoTaskMemAlloc copy of these, so callers can free what they get
    // while this object keeps its own.
    std::wstring source_, json_;
    std::optional<std::wstring> string_;
};

// Event arguments for both NavigationStarting and FrameNavigationStarting.
class NavigationStartingArgs final
    : public Unknown<ICoreWebView2NavigationStartingEventArgs, &IID_ICoreWebView2NavigationStartingEventArgs> {
public:
    // id is the navigation id that the matching NavigationCompleted and ContentLoading also carry,
    // so the shell can pair the events.
    NavigationStartingArgs(std::wstring uri, UINT64 id) : uri_(std::move(uri)), id_(id) {}
    // Read by the double after all handlers have run, so the last put_Cancel wins.
    bool cancelled() const { return cancel_; }

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }
    // Any nonzero BOOL cancels, and a later FALSE undoes an earlier TRUE.
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override { return hand_out_value(id_, value); }
    VH_NOT_IMPLEMENTED("ICoreWebView2NavigationStartingEventArgs", get_IsUserInitiated, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2NavigationStartingEventArgs", get_IsRedirected, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2NavigationStartingEventArgs", get_RequestHeaders, ICoreWebView2HttpRequestHeaders**)
    VH_NOT_IMPLEMENTED("ICoreWebView2NavigationStartingEventArgs", get_Cancel, BOOL*)

private:
    std::wstring uri_;
    UINT64 id_;
    bool cancel_ = false;
};

// Arguments for the end of a main-frame navigation, whether it loaded, failed or was cancelled.
class NavigationCompletedArgs final
    : public Unknown<ICoreWebView2NavigationCompletedEventArgs, &IID_ICoreWebView2NavigationCompletedEventArgs> {
public:
    // A failed or cancelled navigation and one whose document did not load both pass false here.
    NavigationCompletedArgs(bool success, UINT64 id) : success_(success), id_(id) {}

    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override { return hand_out_value(success_, value); }
    // The error status comes from success alone: UNKNOWN when it succeeded, OPERATION_CANCELED in
    // every failing case.
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
        return hand_out_value(
            success_ ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, value);
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override { return hand_out_value(id_, value); }

private:
    bool success_;
    UINT64 id_;
};

// Arguments for ContentLoading, fired when a paused navigation's document arrives.
class ContentLoadingArgs final
    : public Unknown<ICoreWebView2ContentLoadingEventArgs, &IID_ICoreWebView2ContentLoadingEventArgs> {
public:
    explicit ContentLoadingArgs(UINT64 id) : id_(id) {}

    // The double never shows an error page, so this is always FALSE.
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override { return hand_out_value(FALSE, value); }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override { return hand_out_value(id_, value); }

private:
    UINT64 id_;
};

// Arguments for ProcessFailed; the kind is whatever the test's action gave.
class ProcessFailedArgs final
    : public Unknown<ICoreWebView2ProcessFailedEventArgs, &IID_ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}

    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* value) override {
        return hand_out_value(kind_, value);
    }

protected:
    // Records which of the newer, extended interfaces of these arguments the shell asked for.
    void refused_interface(REFIID iid) override { record_refused("ICoreWebView2ProcessFailedEventArgs", iid); }

private:
    COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// Arguments for NewWindowRequested; only the target and whether the shell handled it are kept.
class NewWindowArgs final
    : public Unknown<ICoreWebView2NewWindowRequestedEventArgs, &IID_ICoreWebView2NewWindowRequestedEventArgs> {
public:
    explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
    // Read after the handlers have run; it becomes the "handled" field of the action's record.
    bool handled() const { return handled_; }

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }
    // As with put_Cancel, any nonzero value counts and the last call wins.
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled != FALSE;
        return S_OK;
    }
    VH_NOT_IMPLEMENTED("ICoreWebView2NewWindowRequestedEventArgs", put_NewWindow, ICoreWebView2*)
    VH_NOT_IMPLEMENTED("ICoreWebView2NewWindowRequestedEventArgs", get_NewWindow, ICoreWebView2**)
    VH_NOT_IMPLEMENTED("ICoreWebView2NewWindowRequestedEventArgs", get_Handled, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2NewWindowRequestedEventArgs", get_IsUserInitiated, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2NewWindowRequestedEventArgs", GetDeferral, ICoreWebView2Deferral**)
    VH_NOT_IMPLEMENTED("ICoreWebView2NewWindowRequestedEventArgs", get_WindowFeatures, ICoreWebView2WindowFeatures**)

private:
    std::wstring uri_;
    bool handled_ = false;
};

// ---- resources ----

class WebResourceRequest final
    : public Unknown<ICoreWebView2WebResourceRequest, &IID_ICoreWebView2WebResourceRequest> {
public:
    // Built by WebView::request for each filtered request, and for the document load of arrive().
    WebResourceRequest(std::wstring uri, std::wstring method) : uri_(std::move(uri)), method_(std::move(method)) {}

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return hand_out(method_, method); }
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceRequest", put_Uri, LPCWSTR)
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceRequest", put_Method, LPCWSTR)
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceRequest", get_Content, IStream**)
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceRequest", put_Content, IStream*)
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceRequest", get_Headers, ICoreWebView2HttpRequestHeaders**)

private:
    std::wstring uri_, method_;
};

// What CreateWebResourceResponse made; the double reads its fields back directly.
class WebResourceResponse final
    : public Unknown<ICoreWebView2WebResourceResponse, &IID_ICoreWebView2WebResourceResponse> {
public:
    // The content stream is shared, not copied, so the body is read only when describe runs.
    // narrow turns a null reason or header text into an empty string.
    WebResourceResponse(IStream* content, int status, const wchar_t* reason, const wchar_t* headers)
        : content_(Ref<IStream>::share(content)), status_(status), reason_(narrow(reason)), headers_(narrow(headers)) {}

    // Turns the response the shell built into the transcript's "response" field. The body is
    // base64 text, and it is JSON null only when no stream was given; an empty stream gives "".
    Object describe() const {
        std::optional<std::string> body;
        if (content_) body = read_all(content_.get());
        return {{"status", Value(static_cast<std::int64_t>(status_))},
                {"reason", Value(reason_)},
                {"headers", Value(headers_)},
                {"body", body ? Value(base64(*body)) : Value()}};
    }

    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceResponse", get_Content, IStream**)
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceResponse", put_Content, IStream*)
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceResponse", get_Headers, ICoreWebView2HttpResponseHeaders**)
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceResponse", get_StatusCode, int*)
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceResponse", put_StatusCode, int)
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceResponse", get_ReasonPhrase, LPWSTR*)
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceResponse", put_ReasonPhrase, LPCWSTR)

private:
    // Rewinds to the start first, so a stream the shell has already written, and left positioned
    // at its end, is still read whole. The Seek result is not checked.
    static std::string read_all(IStream* stream) {
        const LARGE_INTEGER start{};
        stream->Seek(start, STREAM_SEEK_SET, nullptr);
        std::string bytes;
        char chunk[65536];
        for (;;) {
            ULONG got = 0;
            // Reads in 64 KiB pieces. Bytes returned together with a failing result are appended
            // before the loop stops, so they still count.
            const HRESULT hr = stream->Read(chunk, sizeof chunk, &got);
            bytes.append(chunk, got);
            // Ends on the first failed read or on a read of zero bytes, which is how IStream
            // reports the end of the data.
            if (FAILED(hr) || got == 0) break;
        }
        return bytes;
    }

    // Holds a reference, so the stream lives as long as the response.
    Ref<IStream> content_;
    int status_;
    std::string reason_, headers_;
};

class WebResourceRequestedArgs final
    : public Unknown<ICoreWebView2WebResourceRequestedEventArgs, &IID_ICoreWebView2WebResourceRequestedEventArgs> {
public:
    // The arguments share the request, so it stays alive while handlers may still ask for it.
    explicit WebResourceRequestedArgs(WebResourceRequest* request) : request_(Ref<WebResourceRequest>::share(request)) {}
    // A borrowed pointer: it stays valid only while these arguments live, which is long enough for
    // request() to describe it.
    WebResourceResponse* response() const { return response_.get(); }

    // The caller of a COM getter owns the reference it receives, hence the AddRef before handing
    // out the same request object.
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        if (!request) return E_POINTER;
        request_->AddRef();
        *request = request_.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        // Only responses of this environment can be handed in, as with the real web view.
        response_ = Ref<WebResourceResponse>::share(static_cast<WebResourceResponse*>(response));
        return S_OK;
    }
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceRequestedEventArgs", get_Response, ICoreWebView2WebResourceResponse**)
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceRequestedEventArgs", GetDeferral, ICoreWebView2Deferral**)
    VH_NOT_IMPLEMENTED("ICoreWebView2WebResourceRequestedEventArgs", get_ResourceContext,
                       COREWEBVIEW2_WEB_RESOURCE_CONTEXT*)

private:
    Ref<WebResourceRequest> request_;
    Ref<WebResourceResponse> response_;
};

// "*" in a filter matches any run of characters.
bool matches(std::wstring_view pattern, std::wstring_view text) {
    // An empty pattern matches only empty text, so "abc" does not match the pattern "ab".
    if (pattern.empty()) return text.empty();
    if (pattern.front() == L'*') {
        // '*' tries every length from none up to the rest of the text, shortest first. Any length
        // that lets the rest of the pattern match is enough.
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (matches(pattern.substr(1), text.substr(skip))) return true;
        }
        return false;
    }
    // Any other character must equal the text's next one, after which both move on by one.
    return !text.empty() && pattern.front() == text.front() && matches(pattern.substr(1), text.substr(1));
}

// ---- the web view ----

class Settings final
    : public Unknown<ICoreWebView2Settings5, &IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                     &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5> {
public:
    // Each supported setter only writes its value to the transcript; nothing is stored or read
    // back.
    HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL on) override { return set("put_IsPinchZoomEnabled", on); }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override { return set("put_AreDevToolsEnabled", on); }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL on) override { return set("put_IsStatusBarEnabled", on); }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) override {
        return set("put_AreDefaultContextMenusEnabled", on);
    }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL on) override { return set("put_IsZoomControlEnabled", on); }
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", get_IsScriptEnabled, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", put_IsScriptEnabled, BOOL)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", get_IsWebMessageEnabled, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", put_IsWebMessageEnabled, BOOL)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", get_AreDefaultScriptDialogsEnabled, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", put_AreDefaultScriptDialogsEnabled, BOOL)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", get_IsStatusBarEnabled, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", get_AreDevToolsEnabled, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", get_AreDefaultContextMenusEnabled, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", get_AreHostObjectsAllowed, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", put_AreHostObjectsAllowed, BOOL)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", get_IsZoomControlEnabled, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", get_IsBuiltInErrorPageEnabled, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings", put_IsBuiltInErrorPageEnabled, BOOL)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings2", get_UserAgent, LPWSTR*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings2", put_UserAgent, LPCWSTR)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings3", get_AreBrowserAcceleratorKeysEnabled, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings3", put_AreBrowserAcceleratorKeysEnabled, BOOL)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings4", get_IsPasswordAutosaveEnabled, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings4", put_IsPasswordAutosaveEnabled, BOOL)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings4", get_IsGeneralAutofillEnabled, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings4", put_IsGeneralAutofillEnabled, BOOL)
    VH_NOT_IMPLEMENTED("ICoreWebView2Settings5", get_IsPinchZoomEnabled, BOOL*)

protected:
    // Records requests for settings interfaces newer than version 5.
    void refused_interface(REFIID iid) override { record_refused("ICoreWebView2Settings", iid); }

private:
    // On the wrong thread nothing is recorded except the wrong_thread line. Otherwise the value is
    // logged as a JSON bool, with any nonzero BOOL shown as true.
    static HRESULT set(const char* method, BOOL on) {
        if (!on_ui_thread(method)) return RPC_E_WRONG_THREAD;
        record_call(method, {{"value", Value(on != FALSE)}});
        return S_OK;
    }
};

// The fake web view. The shell's calls are recorded, and the test's actions, run on the UI thread,
// fire its events in the order a real web view would.
class WebView final : public Unknown<ICoreWebView2, &IID_ICoreWebView2> {
public:
    // Set by Controller::Close. From then on refusal rejects the shell's calls, while the test's
    // actions still fire events.
    void close() { closed_ = true; }

    // ---- what the test, as the page, does ----

    void post_message(const std::wstring& source, const std::wstring& json, std::optional<std::wstring> string) {
        // The arguments start with the one reference this Ref takes over. Handlers that keep them
        // add their own, and the message is gone after fire once none remain.
        Ref<WebMessageArgs> args(new WebMessageArgs(source, json, std::move(string)));
        message_received_.fire(this, args.get());
    }

    Object request(const std::wstring& uri, const std::wstring& method, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
        Object result{{"uri", Value(narrow(uri.c_str()))}};
        bool filtered = false;
        // The loop does not stop at the first match: several matching filters still give a single
        // event.
        for (const auto& [pattern, filter_context] : filters_) {
            if (matches(pattern, uri) &&
                (filter_context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter_context == context)) {
                filtered = true;
            }
        }
        result.emplace_back("filtered", Value(filtered));
        if (!filtered) return result;  // the real web view would go to the network
        // Only filtered requests raise WebResourceRequested, and only one event each time.
        Ref<WebResourceRequest> request(new WebResourceRequest(uri, method));
        Ref<WebResourceRequestedArgs> args(new WebResourceRequestedArgs(request.get()));
        resource_requested_.fire(this, args.get());
        // Whatever response the handlers put last is described here; without one, "response" is
        // JSON null.
        result.emplace_back("response", args->response() ? Value(args->response()->describe()) : Value());
        return result;
    }

    // Returns whether the shell cancelled it; a navigation not cancelled loads the new document, or
    // with pause waits for arrive() or abort() to bring it or end it. One still on its way is ended by
    // it: first, or with old_ends_late after the new one's NavigationStarting, as the real web view does.
    bool navigate_to(const std::wstring& uri, bool pause = false, bool old_ends_late = false) {
        // By default the old paused navigation ends first, so its failed NavigationCompleted comes
        // before the new NavigationStarting. With old_ends_late it ends only after the handlers
        // have seen the new start.
        if (!old_ends_late) abort();
        // Navigation ids come from a counter per web view, starting at 1, and frame_navigate takes
        // its ids from the same counter.
        const UINT64 id = next_navigation_++;
        Ref<NavigationStartingArgs> args(new NavigationStartingArgs(uri, id));
        navigation_starting_.fire(this, args.get());
        if (old_ends_late) abort();
        // A cancelled navigation completes at once as a failure under its own id. Nothing is
        // paused then, since the old navigation has already been ended.
        if (args->cancelled()) {
            complete(false, id);
            return true;
        }
        // Every navigation that is not cancelled passes through paused_. Without pause it arrives
        // at once, so handlers see the events in the same order in both modes.
        paused_ = Paused{uri, id};
        if (!pause) arrive();
        return false;
    }

    // While deferred, the shell's Navigate calls wait (as the real one's navigation starts later) until
    // start_deferred(); the number waiting.
    void defer_navigations(bool on) { defer_ = on; }
    // The shell's next Navigate fails, as the real one's can when it cannot start a navigation.
    void refuse_next_navigate() { refuse_navigate_ = true; }
    // The list is swapped out before it is replayed. A Navigate made by a handler while deferring
    // is still on goes to the new list instead of being lost or run in this loop.
    std::size_t start_deferred() {
        const std::size_t count = deferred_.size();
        // Each deferred URI becomes a full navigation without pause, in the order the shell asked
        // for them. Each one arrives before the next starts.
        for (std::wstring& uri : std::exchange(deferred_, {})) navigate_to(uri);
        return count;
    }

    // The paused navigation's document arrives; false when none is paused.
    bool arrive() {
        // With nothing paused there is nothing to deliver, and no event fires.
        if (!paused_) return false;
        // paused_ is cleared before any event fires, so a handler that starts or aborts a
        // navigation finds none paused.
        const auto [uri, id] = *std::exchange(paused_, std::nullopt);
        // The source changes before ContentLoading, so a handler that calls get_Source already
        // gets the new URI.
        source_ = uri;
        // The document is created now: the shell hears of it first, then the scripts added for it run
        // before any of its own.
        Ref<ContentLoadingArgs> loading(new ContentLoadingArgs(id));
        content_loading_.fire(this, loading.get());
        // The scripts count is every AddScriptToExecuteOnDocumentCreated so far. It never goes
        // down, because removing a script is not implemented.
        record({{"document", Value(narrow(uri.c_str()))},
                {"scripts", Value(static_cast<std::uint64_t>(scripts_))}});
        // The document itself is fetched as a request in the DOCUMENT context, so it is the
        // shell's filter and handler that decide what loads.
        Object load = request(uri, L"GET", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
        const Value* response = nullptr;
        for (const auto& [key, value] : load) {
            if (key == "response") response = &value;
        }
        const Value* status = response ? response->find("status") : nullptr;
        // The load succeeds only when a response was put and its status is from 200 to 299. A 204
        // loads; a 404, a missing response or an unfiltered URI does not.
        const bool success = status && status->as_uint() && *status->as_uint() >= 200 && *status->as_uint() < 300;
        // "loaded" is put first, ahead of the uri, filtered and response fields that request()
        // returned.
        load.insert(load.begin(), {"loaded", Value(success)});
        record(std::move(load));
        complete(success, id);
        return true;
    }

    // The paused navigation ends without a document, the old one staying; false when none is paused.
    bool abort() {
        if (!paused_) return false;
        // The navigation is completed as a failure under the id it started with; source_ keeps the
        // old document.
        complete(false, std::exchange(paused_, std::nullopt)->id);
        return true;
    }

    // One of the web view's processes failed; the browser's failure closes the web view first.
    void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        // closed_ is set before handlers run, so any call they make on the web view from inside
        // the event is refused as after_close.
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) closed_ = true;
        Ref<ProcessFailedArgs> args(new ProcessFailedArgs(kind));
        process_failed_.fire(this, args.get());
    }

    bool frame_navigate(const std::wstring& uri) {
        // Takes the next navigation id but pauses nothing and fires no completion. Only whether a
        // handler cancelled it is returned.
        Ref<NavigationStartingArgs> args(new NavigationStartingArgs(uri, next_navigation_++));
        frame_navigation_starting_.fire(this, args.get());
        return args->cancelled();
    }

    // Returns whether any handler set Handled; no new web view is ever made.
    bool new_window(const std::wstring& uri) {
        Ref<NewWindowArgs> args(new NewWindowArgs(uri));
        new_window_requested_.fire(this, args.get());
        return args->handled();
    }

    // The URI of the last document that arrived; it is empty before any has.
    const std::wstring& source() const { return source_; }

    // ---- ICoreWebView2, as the shell calls it ----

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        if (!settings) return E_POINTER;
        // The caller owns the reference it gets. Each call hands out the same settings object, so
        // settings the shell sets through one pointer show through every other.
        settings_->AddRef();
        *settings = settings_.get();
        return S_OK;
    }
    // Answers without a thread check, including after close.
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return hand_out(source_, uri); }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        // Refusal comes first, so a call from the wrong thread or after close fails before its
        // arguments are looked at and is not recorded as a call.
        if (const HRESULT refused = refusal("Navigate"); FAILED(refused)) return refused;
        if (!uri) return E_INVALIDARG;
        record_call("Navigate", {{"uri", Value(narrow(uri))}});
        // The call is recorded even when refused. exchange clears the flag, so only this one
        // Navigate fails and the next works again.
        if (std::exchange(refuse_navigate_, false)) return E_FAIL;
        // A deferred navigation is only queued: NavigationStarting waits for the test's
        // start_deferred action.
        if (defer_) {
            deferred_.emplace_back(uri);
            return S_OK;
        }
        // The web view holds itself through the job, so it stays alive until the job runs even if
        // the shell lets it go first.
        Ref<WebView> self = Ref<WebView>::share(this);
        // Posting makes Navigate return before NavigationStarting fires, so the shell's handlers
        // run later from its own message loop.
        ui->post([self, target = std::wstring(uri)] { self->navigate_to(target); });
        return S_OK;
    }
    // Each line expands to an add_ and remove_ pair over the named handler list.
    VH_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starting_)
    VH_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, navigation_completed_)
    VH_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler, frame_navigation_starting_)
    VH_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, message_received_)
    VH_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_requested_)
    VH_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, resource_requested_)
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                            const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        // Filters are only ever appended. Duplicates are kept, and removal is not implemented, so
        // the list grows for the life of the web view.
        if (!on_ui_thread("AddWebResourceRequestedFilter")) return RPC_E_WRONG_THREAD;
        if (!uri) return E_INVALIDARG;
        // The filter's context is logged as its number.
        filters_.emplace_back(uri, context);
        record_call("AddWebResourceRequestedFilter",
                    {{"uri", Value(narrow(uri))}, {"context", Value(static_cast<std::int64_t>(context))}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        // The count grows even when no handler is given, and the arrive record reports it.
        if (const HRESULT refused = refusal("AddScriptToExecuteOnDocumentCreated"); FAILED(refused)) return refused;
        if (!script) return E_INVALIDARG;
        // The id handed back is the running count as text: "1" for the first script, "2" for the
        // second.
        const std::wstring id = std::to_wstring(++scripts_);
        record_call("AddScriptToExecuteOnDocumentCreated", {{"script", Value(narrow(script))}});
        if (handler) {
            auto done = Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(handler);
            // id is captured as a wstring, so the pointer from c_str stays valid through the whole
            // Invoke.
            ui->post([done, id] { done->Invoke(S_OK, id.c_str()); });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (const HRESULT refused = refusal("ExecuteScript"); FAILED(refused)) return refused;
        if (!script) return E_INVALIDARG;
        record_call("ExecuteScript", {{"script", Value(narrow(script))}});
        if (handler) {
            auto done = Ref<ICoreWebView2ExecuteScriptCompletedHandler>::share(handler);
            // No script actually runs; each one completes with the JSON text null as its result.
            ui->post([done] { done->Invoke(S_OK, L"null"); });
        }
        return S_OK;
    }
    // Messages to the page are only written to the transcript, for the test to read.
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) override {
        if (const HRESULT refused = refusal("PostWebMessageAsJson"); FAILED(refused)) return refused;
        if (!message) return E_INVALIDARG;
        record_call("PostWebMessageAsJson", {{"json", Value(narrow(message))}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) override {
        if (const HRESULT refused = refusal("PostWebMessageAsString"); FAILED(refused)) return refused;
        if (!message) return E_INVALIDARG;
        record_call("PostWebMessageAsString", {{"string", Value(narrow(message))}});
        return S_OK;
    }

    // The remaining members are either unsupported, and answer E_NOTIMPL with a record, or events
    // backed by a handler list.
    VH_NOT_IMPLEMENTED("ICoreWebView2", NavigateToString, LPCWSTR)
    VH_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loading_)
    VH_NOT_IMPLEMENTED("ICoreWebView2", add_SourceChanged, ICoreWebView2SourceChangedEventHandler*,
                       EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", remove_SourceChanged, EventRegistrationToken)
    VH_NOT_IMPLEMENTED("ICoreWebView2", add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*,
                       EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", remove_HistoryChanged, EventRegistrationToken)
    VH_NOT_IMPLEMENTED("ICoreWebView2", add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*,
                       EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", remove_FrameNavigationCompleted, EventRegistrationToken)
    VH_NOT_IMPLEMENTED("ICoreWebView2", add_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler*,
                       EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", remove_ScriptDialogOpening, EventRegistrationToken)
    VH_NOT_IMPLEMENTED("ICoreWebView2", add_PermissionRequested, ICoreWebView2PermissionRequestedEventHandler*,
                       EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", remove_PermissionRequested, EventRegistrationToken)
    VH_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed_)
    VH_NOT_IMPLEMENTED("ICoreWebView2", RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
    VH_NOT_IMPLEMENTED("ICoreWebView2", CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                       ICoreWebView2CapturePreviewCompletedHandler*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", Reload)
    VH_NOT_IMPLEMENTED("ICoreWebView2", CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR,
                       ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", get_BrowserProcessId, UINT32*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", get_CanGoBack, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", get_CanGoForward, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", GoBack)
    VH_NOT_IMPLEMENTED("ICoreWebView2", GoForward)
    VH_NOT_IMPLEMENTED("ICoreWebView2", GetDevToolsProtocolEventReceiver, LPCWSTR,
                       ICoreWebView2DevToolsProtocolEventReceiver**)
    VH_NOT_IMPLEMENTED("ICoreWebView2", Stop)
    VH_NOT_IMPLEMENTED("ICoreWebView2", add_DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler*,
                       EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", remove_DocumentTitleChanged, EventRegistrationToken)
    VH_NOT_IMPLEMENTED("ICoreWebView2", get_DocumentTitle, LPWSTR*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", AddHostObjectToScript, LPCWSTR, VARIANT*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", RemoveHostObjectFromScript, LPCWSTR)
    VH_NOT_IMPLEMENTED("ICoreWebView2", OpenDevToolsWindow)
    VH_NOT_IMPLEMENTED("ICoreWebView2", add_ContainsFullScreenElementChanged,
                       ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", remove_ContainsFullScreenElementChanged, EventRegistrationToken)
    VH_NOT_IMPLEMENTED("ICoreWebView2", get_ContainsFullScreenElement, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", RemoveWebResourceRequestedFilter, LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT)
    VH_NOT_IMPLEMENTED("ICoreWebView2", add_WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler*,
                       EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2", remove_WindowCloseRequested, EventRegistrationToken)

protected:
    // Records requests for ICoreWebView2 versions the double does not have, such as
    // ICoreWebView2_2.
    void refused_interface(REFIID iid) override { record_refused("ICoreWebView2", iid); }

private:
    // A navigation that has started but has not yet arrived or been aborted.
    struct Paused {
        std::wstring uri;
        UINT64 id;
    };

    // Every main-frame navigation ends here exactly once: through cancellation, arrival or abort.
    void complete(bool success, UINT64 id) {
        Ref<NavigationCompletedArgs> done(new NavigationCompletedArgs(success, id));
        navigation_completed_.fire(this, done.get());
    }

    // Off the UI thread or after the controller closed, the real web view refuses the call.
    HRESULT refusal(const char* method) {
        if (!on_ui_thread(method)) return RPC_E_WRONG_THREAD;
        if (!closed_) return S_OK;
        // A wrong_thread check has already failed before this point can be reached, so after_close
        // is written only for calls on the right thread.
        record({{"after_close", Value(method)}});
        return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }

    // Made once with the web view; get_Settings hands out this one object.
    Ref<Settings> settings_{new Settings};
    std::wstring source_;
    std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
    std::size_t scripts_ = 0;
    UINT64 next_navigation_ = 1;
    // At most one navigation is paused at a time: navigate_to ends the old one before it stores a
    // new one.
    std::optional<Paused> paused_;
    bool defer_ = false;
    bool refuse_navigate_ = false;
    // URIs held back while defer_ is on, in the order Navigate was called.
    std::vector<std::wstring> deferred_;
    bool closed_ = false;
    // One list per supported event. NavigationStarting and FrameNavigationStarting share a handler
    // type but keep separate lists.
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting_, frame_navigation_starting_;
    Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
    Handlers<ICoreWebView2ContentLoadingEventHandler> content_loading_;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> message_received_;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_requested_;
    Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed_;
};

// The web view the actions act on: the newest one. It holds a reference of its own, never given back
// for the last one, so it outlives the shell's references and is not torn down while the process exits.
WebView* current_view = nullptr;

// The new view gets its reference before the old one is released, so making the same view current
// twice never lets its count reach zero.
void make_current(WebView* view) {
    view->AddRef();
    if (current_view) current_view->Release();
    current_view = view;
}

// The controller the shell gets back. It owns one web view and answers for ICoreWebView2Controller
// and ICoreWebView2Controller2.
class Controller final
    : public Unknown<ICoreWebView2Controller2, &IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2> {
public:
    // view_ is set by its default member initializer before this body runs, so each new
    // controller's web view becomes the one the test's actions act on.
    explicit Controller(HWND parent) : parent_(parent) { make_current(view_.get()); }

    // Visibility is only recorded; nothing is drawn.
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        if (!on_ui_thread("put_IsVisible")) return RPC_E_WRONG_THREAD;
        record_call("put_IsVisible", {{"value", Value(visible != FALSE)}});
        return S_OK;
    }
    // The bounds are recorded as four integers, in the order left, top, right, bottom.
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        if (!on_ui_thread("put_Bounds")) return RPC_E_WRONG_THREAD;
        record_call("put_Bounds", {{"left", Value(static_cast<std::int64_t>(bounds.left))},
                                   {"top", Value(static_cast<std::int64_t>(bounds.top))},
                                   {"right", Value(static_cast<std::int64_t>(bounds.right))},
                                   {"bottom", Value(static_cast<std::int64_t>(bounds.bottom))}});
        return S_OK;
    }
    // The focus reason is logged as its number.
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        if (!on_ui_thread("MoveFocus")) return RPC_E_WRONG_THREAD;
        record_call("MoveFocus", {{"reason", Value(static_cast<std::int64_t>(reason))}});
        return S_OK;
    }
    // Closing marks the view closed but keeps it current, so later actions still fire its events
    // while the shell's own calls are refused.
    HRESULT STDMETHODCALLTYPE Close() override {
        if (!on_ui_thread("Close")) return RPC_E_WRONG_THREAD;
        record_call("Close");
        view_->close();
        return S_OK;
    }
    // Records where the parent window is now, as the web view would place its pop-ups there.
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        // The position is read from the window when the call comes, not cached. Its top-left
        // corner is recorded in screen coordinates.
        if (!on_ui_thread("NotifyParentWindowPositionChanged")) return RPC_E_WRONG_THREAD;
        // Zeroed first, so a failed GetWindowRect records 0 and 0.
        RECT r{};
        GetWindowRect(parent_, &r);
        record_call("NotifyParentWindowPositionChanged", {{"left", Value(static_cast<std::int64_t>(r.left))},
                                                          {"top", Value(static_cast<std::int64_t>(r.top))}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
        // Like the real getter, this one has no thread check. The AddRef gives the caller a
        // reference of its own to the same web view.
        if (!view) return E_POINTER;
        view_->AddRef();
        *view = view_.get();
        return S_OK;
    }
    // Each channel of the colour is recorded as an integer.
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override {
        if (!on_ui_thread("put_DefaultBackgroundColor")) return RPC_E_WRONG_THREAD;
        record_call("put_DefaultBackgroundColor", {{"a", Value(static_cast<std::int64_t>(c.A))},
                                                   {"r", Value(static_cast<std::int64_t>(c.R))},
                                                   {"g", Value(static_cast<std::int64_t>(c.G))},
                                                   {"b", Value(static_cast<std::int64_t>(c.B))}});
        return S_OK;
    }

    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", get_IsVisible, BOOL*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", get_Bounds, RECT*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", get_ZoomFactor, double*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", put_ZoomFactor, double)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*,
                       EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", remove_ZoomFactorChanged, EventRegistrationToken)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", SetBoundsAndZoomFactor, RECT, double)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*,
                       EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", remove_MoveFocusRequested, EventRegistrationToken)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", add_GotFocus, ICoreWebView2FocusChangedEventHandler*,
                       EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", remove_GotFocus, EventRegistrationToken)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", add_LostFocus, ICoreWebView2FocusChangedEventHandler*,
                       EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", remove_LostFocus, EventRegistrationToken)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", add_AcceleratorKeyPressed,
                       ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", remove_AcceleratorKeyPressed, EventRegistrationToken)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", get_ParentWindow, HWND*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller", put_ParentWindow, HWND)
    VH_NOT_IMPLEMENTED("ICoreWebView2Controller2", get_DefaultBackgroundColor, COREWEBVIEW2_COLOR*)

protected:
    // Records requests for controller interfaces newer than version 2.
    void refused_interface(REFIID iid) override { record_refused("ICoreWebView2Controller", iid); }

private:
    // Used only to report where the window is. The web view itself never draws into it.
    HWND parent_;
    Ref<WebView> view_{new WebView};
};

// The environment handed to the shell's completion handler; it creates controllers and response
// objects.
class Environment final : public Unknown<ICoreWebView2Environment, &IID_ICoreWebView2Environment> {
public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        // Checked in this order: thread, handler, then window. Only after all three pass is the
        // call recorded.
        if (!on_ui_thread("CreateCoreWebView2Controller")) return RPC_E_WRONG_THREAD;
        if (!handler) return E_POINTER;
        // The parent must be a live window handle when the call is made.
        if (!IsWindow(parent)) return E_INVALIDARG;
        record_call("CreateCoreWebView2Controller");
        auto done = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
        // The fail file is read at call time, so a later change to it does not affect a creation
        // already under way.
        const bool fail = fail_mode() == "controller";
        // The handler runs from the message loop after this call has returned, as it does with a
        // real web view. A failure passes ERROR_INVALID_STATE and a null controller.
        ui->post([done, fail, parent] {
            if (fail) {
                done->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
                return;
            }
            // Created inside the job, so the new web view becomes current only once the shell's
            // handler is about to run.
            Ref<Controller> controller(new Controller(parent));
            // The Ref keeps the controller's first reference and releases it after Invoke. The
            // controller survives only if the handler kept a reference of its own.
            done->Invoke(S_OK, controller.get());
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                        LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        // Not recorded as a call; the response shows up only when a request's handler puts it.
        if (!on_ui_thread("CreateWebResourceResponse")) return RPC_E_WRONG_THREAD;
        if (!response) return E_POINTER;
        *response = new WebResourceResponse(content, status, reason, headers);
        return S_OK;
    }
    VH_NOT_IMPLEMENTED("ICoreWebView2Environment", get_BrowserVersionString, LPWSTR*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Environment", add_NewBrowserVersionAvailable,
                       ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*)
    VH_NOT_IMPLEMENTED("ICoreWebView2Environment", remove_NewBrowserVersionAvailable, EventRegistrationToken)

protected:
    // Records requests for environment interfaces newer than the first.
    void refused_interface(REFIID iid) override { record_refused("ICoreWebView2Environment", iid); }
};

// ---- actions ----

std::wstring wide_member(const Value& action, std::string_view key, std::wstring fallback = {}) {
    // A key that is missing or not a string gives the fallback: by default an empty string, or the
    // current source or "GET" where a caller passes one.
    const Value* v = action.find(key);
    return v && v->as_string() ? widen(*v->as_string()) : fallback;
}

// One action of the test, on the UI thread; its "done" record carries the action's "tag".
void run_action(const std::string& line) {
    // Every line yields exactly one "done" record, even when it is not JSON, so a test can wait
    // for the result of each action it wrote.
    Object done;
    // parse yields nothing when the line is not valid JSON; every later step checks for that
    // first.
    auto action = json::parse(line);
    const Value* what = action ? action->find("do") : nullptr;
    // "done" repeats the action's name, or is null when "do" is missing or not a string.
    done.emplace_back("done", what && what->as_string() ? *what : Value());
    // The tag is copied back as it was given, of any JSON type, so the test can match the record
    // to its action.
    if (const Value* tag = action ? action->find("tag") : nullptr) done.emplace_back("tag", *tag);
    const std::string name = what && what->as_string() ? *what->as_string() : std::string();

    // A non-object, a missing "do" or an empty name are all reported with the whole line quoted
    // back.
    if (!action || !action->is_object() || name.empty()) {
        done.emplace_back("error", Value("not an action: " + line));
    } else if (!current_view) {
        done.emplace_back("error", Value("no web view yet"));
    } else if (name == "post") {
        // The page posts a string (as the bridge does) or, given "json", any other value.
        const std::wstring source = wide_member(*action, "source", current_view->source());
        const Value* string = action->find("string");
        const Value* raw = action->find("json");
        // A string is sent in both forms. For the string hi, the JSON form is "hi" with quotes and
        // TryGetWebMessageAsString gives hi.
        if (string && string->as_string()) {
            std::string as_json;
            json::write_string(as_json, *string->as_string());
            current_view->post_message(source, widen(as_json), widen(*string->as_string()));
        } else if (raw && raw->as_string()) {
            // Raw JSON goes through as text unchanged and has no string form, just as when a page
            // posts an object.
            current_view->post_message(source, widen(*raw->as_string()), std::nullopt);
        } else {
            done.emplace_back("error", Value("post needs \"string\" or \"json\""));
        }
    } else if (name == "request") {
        const Value* context = action->find("context");
        // A context given as a number is cast as is. A missing context, or one that is not a
        // number, means OTHER.
        const auto kind = context && context->as_uint() ? static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(*context->as_uint())
                                                        : COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
        // The method defaults to GET. Request's fields (uri, filtered and response) are appended
        // after done and tag.
        for (auto& member : current_view->request(wide_member(*action, "uri"), wide_member(*action, "method", L"GET"), kind)) {
            done.push_back(std::move(member));
        }
    } else if (name == "navigate") {
        // A flag is on only when its key holds the bool true; a missing key or any other value
        // leaves it off.
        const auto flag = [&action](std::string_view key) {
            const Value* v = action->find(key);
            return v && v->as_bool() && *v->as_bool();
        };
        // "cancelled" is true when the shell cancelled the start, not when the navigation later
        // failed.
        done.emplace_back("cancelled", Value(current_view->navigate_to(wide_member(*action, "uri"), flag("pause"),
                                                                       flag("old_ends_late"))));
    } else if (name == "defer_navigations") {
        const Value* on = action->find("on");
        // Deferring turns on when "on" is missing or is not a bool. Only "on": false turns it off.
        current_view->defer_navigations(!on || !on->as_bool() || *on->as_bool());
    } else if (name == "refuse_navigate") {
        current_view->refuse_next_navigate();
    } else if (name == "start_deferred") {
        // "started" is how many navigations were waiting when the action ran.
        done.emplace_back("started", Value(static_cast<std::uint64_t>(current_view->start_deferred())));
    } else if (name == "arrive" || name == "abort") {
        // Both report an error when nothing is paused, for example after a navigation that had
        // already arrived.
        const bool ran = name == "arrive" ? current_view->arrive() : current_view->abort();
        if (!ran) done.emplace_back("error", Value("no navigation is paused"));
    } else if (name == "process_failed") {
        const Value* kind = action->find("kind");
        // A number is tried before a name, so any kind value, named here or not, can be sent as
        // its number.
        if (kind && kind->as_uint()) {
            current_view->process_failed(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(*kind->as_uint()));
        } else if (kind && kind->as_string() && *kind->as_string() == "browser") {
            current_view->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
        } else if (kind && kind->as_string() && *kind->as_string() == "renderer") {
            current_view->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        } else {
            done.emplace_back("error", Value("process_failed needs a \"kind\": \"browser\", \"renderer\" or a number"));
        }
    } else if (name == "frame_navigate") {
        // A frame navigation changes nothing about the main document; only the handlers' choice to
        // cancel is reported.
        done.emplace_back("cancelled", Value(current_view->frame_navigate(wide_member(*action, "uri"))));
    } else if (name == "new_window") {
        done.emplace_back("handled", Value(current_view->new_window(wide_member(*action, "uri"))));
    } else {
        done.emplace_back("error", Value("unknown action " + name));
    }
    // The record is written after the action's own events and records, so it marks the end of
    // everything the action did.
    record(std::move(done));
}

// Follows the actions file as the test appends to it and hands each whole line to the UI thread.
void read_actions(std::wstring path) {
    // Runs on its own detached thread. It waits, polling every 20 ms, until the test creates the
    // actions file, however long that takes.
    HANDLE file = INVALID_HANDLE_VALUE;
    while (file == INVALID_HANDLE_VALUE) {
        // FILE_SHARE_WRITE and FILE_SHARE_DELETE let the test keep appending to the file, or
        // remove it, while it is open here.
        file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) Sleep(20);
    }
    std::string pending;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        // At the end of the file ReadFile succeeds with zero bytes. The file position stays where
        // it was, so the next read after a 10 ms pause picks up whatever the test has appended
        // since.
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr) || got == 0) {
            Sleep(10);
            continue;
        }
        // Bytes are collected until a newline arrives, so a line written in several pieces is
        // handed on only when whole.
        pending.append(buffer, got);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            // The line and its newline are removed; any partial line after it stays pending for
            // the next read.
            pending.erase(0, end + 1);
            // A carriage return before the newline is dropped, so CRLF files give the same lines.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Blank lines are skipped. Each line is its own job, so actions run on the UI thread
            // in file order, between the shell's other messages.
            if (!line.empty()) ui->post([line = std::move(line)] { run_action(line); });
        }
    }
}

}  // namespace
}  // namespace vh::webview2_double

// The loader's entry point; exported by name through WebView2Loader.def.
extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    using namespace vh::webview2_double;
    // Every call is recorded first, even one that then fails for a null handler or a fail mode.
    record_call("CreateCoreWebView2EnvironmentWithOptions", {{"browserExecutableFolder", text_or_null(browser_folder)},
                                                             {"userDataFolder", text_or_null(user_data_folder)},
                                                             {"options", Value(options != nullptr)}});
    // Without a handler there is nothing to complete, so nothing is posted and no UI thread is set
    // up.
    if (!handler) return E_POINTER;
    // The fail mode is read once and used both for the synchronous failure here and for the
    // handler's failure below.
    const std::string fail = fail_mode();
    // What the real loader answers when no runtime is installed.
    if (fail == "environment") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // Only the first call sets up the UI thread and the action reader; later calls on any thread
    // post to that first thread.
    if (!ui) {
        ui = new UiThread;  // the calling thread is the UI thread from now on
        // The reader starts only when there is a control folder, so without the variable no
        // actions are read.
        if (std::wstring actions = control_file(L"actions.jsonl"); !actions.empty()) {
            // Detached, the reader runs for the life of the process and is never joined.
            std::thread(read_actions, std::move(actions)).detach();
        }
    }
    // The shared reference keeps the shell's handler alive until the posted job has run.
    auto done = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler);
    // The handler runs from the caller's message loop after this call has returned with S_OK,
    // whether or not the environment then fails.
    ui->post([done, fail] {
        if (fail == "environment-handler") {
            done->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
            return;
        }
        // As with the controller, the environment survives the job only if the handler kept its
        // own reference.
        Ref<Environment> environment(new Environment);
        done->Invoke(S_OK, environment.get());
    });
    return S_OK;
}
