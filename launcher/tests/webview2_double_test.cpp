// The WebView2 loader double on its own: this program loads it from its test-only folder and drives
// it through the COM interfaces the way a shell does, while playing the test's part through the
// control folder (actions in, transcript out).

#include <windows.h>

#include <shlwapi.h>
#include <WebView2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "webview2_double/com.hpp"

namespace {

using vh::json::Value;
using vh::webview2_double::narrow;
using vh::webview2_double::Ref;
using vh::webview2_double::Unknown;
using vh::webview2_double::widen;

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// A handler interface answered by a lambda.
template <class Interface, class... Args>
class Callback final : public Unknown<Interface> {
public:
    // Keeps the lambda; every call the double makes through this handler is forwarded to it
    // unchanged.
    explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    std::function<HRESULT(Args...)> fn_;
};

// The Invoke parameter types must be spelled out after the interface, because they cannot be
// deduced from the lambda. Callers hand the result's get() to a COM method, so the Ref only has to
// outlive that call.
template <class Interface, class... Args, class F>
Ref<Interface> callback(F fn) {
    return Ref<Interface>(new Callback<Interface, Args...>(std::move(fn)));
}

// Copies a string the double returned through an out-parameter, then frees it with CoTaskMemFree.
// A null pointer gives an empty string.
std::wstring take(LPWSTR text) {
    std::wstring out = text ? text : L"";
    CoTaskMemFree(text);
    return out;
}

// Gives the folder holding the test executable, without a trailing backslash, so the double's
// subfolder can be appended. Paths longer than MAX_PATH are not handled.
std::wstring own_folder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    PathRemoveFileSpecW(path);
    return path;
}

// OPEN_ALWAYS creates a missing file and FILE_APPEND_DATA puts every write at its end. The share
// flags let the double read and write the same file while it is open here. ASSERT_NE only returns
// from this function on failure, so callers carry on. An empty text just makes sure the file
// exists.
void append(const std::wstring& path, const std::string& text) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// A file that cannot be opened reads as empty; for the transcript this means nothing has been
// recorded yet. It reads 64 KiB chunks until ReadFile succeeds with zero bytes, which is end of
// file.
std::string read_file(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got) bytes.append(chunk, got);
    CloseHandle(file);
    return bytes;
}

// Gives an empty string both for a missing value and for a value that is not a string.
std::string text_of(const Value* v) { return v && v->as_string() ? *v->as_string() : std::string(); }

// Runs this thread's messages, as a shell's loop does, until the condition holds or two minutes pass:
// every condition here must come, so the bound only ends a test that would otherwise hang.
bool pump_until(const std::function<bool()>& done) {
    // The deadline is fixed once per call, so a condition that never holds ends after two minutes
    // whatever arrives meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        MSG msg;
        // Drains every pending message before checking again, so handlers the double posts to this
        // thread run here.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Keeps the wait from spinning flat out while the double works.
        Sleep(2);
    }
    return true;
}

// The shell's own origin. The NavigationStarting handler lets through only URIs that start with
// it, and the resource filter covers the same prefix.
constexpr const wchar_t* kOwn = L"http://127.0.0.1:8/";

// A small shell around the double: one window, one web view, handlers much like the launcher's.
class DoubleTest : public testing::Test {
protected:
    // Runs once for the whole suite, so every test shares one environment, controller and view.
    // Tests run in the order written, each starting from the state the previous one left, and the
    // last two close the web view.
    static void SetUpTestSuite() {
        // A single-threaded apartment on this thread; it is the UI thread the view answers on,
        // which the wrong-thread test depends on.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps concurrent runs from sharing a control folder.
        folder_ = std::wstring(temp) + L"vh-webview2-double-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(folder_.c_str(), nullptr);
        // A fail file left from an earlier run would make creation fail. Stale actions would be
        // replayed, so the actions file is removed and recreated empty.
        DeleteFileW((folder_ + L"\\fail").c_str());
        DeleteFileW((folder_ + L"\\actions.jsonl").c_str());
        append(folder_ + L"\\actions.jsonl", "");
        // Set before the loader is loaded and called, so the double can find the control folder.
        SetEnvironmentVariableW(L"VARNHOLD_WEBVIEW2_DOUBLE", folder_.c_str());

        const std::wstring dll = own_folder() + L"\\webview2-double\\WebView2Loader.dll";
        // LOAD_WITH_ALTERED_SEARCH_PATH makes Windows search the DLL's own folder for its
        // dependencies, not the executable's.
        module_ = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module_, nullptr) << narrow(dll.c_str());
        // The cast goes through void* because FARPROC cannot be cast straight to another function
        // pointer type without a warning.
        create_ = reinterpret_cast<CreateEnvironment>(
            reinterpret_cast<void*>(GetProcAddress(module_, "CreateCoreWebView2EnvironmentWithOptions")));
        ASSERT_NE(create_, nullptr);

        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VarnholdDoubleTest";
        RegisterClassW(&wc);
        // HWND_MESSAGE makes a message-only window: it is never shown, yet it can serve as the web
        // view's parent and receive messages.
        window_ = CreateWindowExW(0, wc.lpszClassName, L"test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
        ASSERT_NE(window_, nullptr);
        build_shell();
    }

    static void build_shell() {
        // Setup follows the asynchronous order a shell uses: environment, then controller, then
        // view. Each completion handler runs only while messages are pumped.
        environment_ = create_environment();
        ASSERT_TRUE(environment_);
        Ref<ICoreWebView2Controller> controller;
        // E_PENDING marks "handler not yet called"; the pump waits for any other value.
        HRESULT result = E_PENDING;
        ASSERT_EQ(environment_->CreateCoreWebView2Controller(
                      window_, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                        ICoreWebView2Controller*>([&](HRESULT hr, ICoreWebView2Controller* c) {
                                   result = hr;
                                   // The controller pointer is only lent for the handler's
                                   // duration, so it is shared into a Ref to keep it.
                                   controller = Ref<ICoreWebView2Controller>::share(c);
                                   return S_OK;
                               })
                          .get()),
                  S_OK);
        ASSERT_TRUE(pump_until([&] { return result != E_PENDING; }));
        ASSERT_EQ(result, S_OK);
        controller_ = controller;
        // The view comes from the controller only after the controller's handler reported S_OK.
        ASSERT_EQ(controller_->get_CoreWebView2(view_.put()), S_OK);

        Ref<ICoreWebView2Settings> settings;
        ASSERT_EQ(view_->get_Settings(settings.put()), S_OK);
        // Recorded by the double; the first test expects exactly one such call with false.
        settings->put_AreDevToolsEnabled(FALSE);
        ASSERT_EQ(view_->AddWebResourceRequestedFilter(L"http://127.0.0.1:8/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL), S_OK);

        // One token receives every registration below. These handlers stay for the whole suite, so
        // no token is needed again.
        EventRegistrationToken token;
        view_->add_WebResourceRequested(
            callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
                [](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                    Ref<ICoreWebView2WebResourceRequest> request;
                    args->get_Request(request.put());
                    LPWSTR uri = nullptr, method = nullptr;
                    request->get_Uri(&uri);
                    request->get_Method(&method);
                    const std::string body = take(method) == L"GET" ? "hello from " + narrow(take(uri).c_str()) : "";
                    // SHCreateMemStream copies the bytes, so the stream outlives body.
                    Ref<IStream> stream(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                                          static_cast<UINT>(body.size())));
                    Ref<ICoreWebView2WebResourceResponse> response;
                    environment_->CreateWebResourceResponse(stream.get(), 200, L"OK", L"Content-Type: text/plain",
                                                            response.put());
                    return args->put_Response(response.get());
                })
                .get(),
            &token);
        view_->add_WebMessageReceived(
            callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
                [](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
                    LPWSTR source = nullptr, text = nullptr, as_json = nullptr;
                    args->get_Source(&source);
                    const std::wstring from = take(source);
                    std::wstring answer;
                    if (SUCCEEDED(args->TryGetWebMessageAsString(&text))) {
                        answer = L"echo " + from + L" " + take(text);
                    } else {
                        args->get_WebMessageAsJson(&as_json);
                        answer = L"not a string " + take(as_json);
                    }
                    return sender->ExecuteScript(answer.c_str(), nullptr);
                })
                .get(),
            &token);
        view_->add_NavigationStarting(
            callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
                [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                    LPWSTR uri = nullptr;
                    args->get_Uri(&uri);
                    return args->put_Cancel(take(uri).rfind(kOwn, 0) != 0);
                })
                .get(),
            &token);
        // Every frame navigation is cancelled, whatever its URI.
        view_->add_FrameNavigationStarting(
            callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
                [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) { return args->put_Cancel(TRUE); })
                .get(),
            &token);
        // Marking every request handled means the double opens no new window.
        view_->add_NewWindowRequested(
            callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
                [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return args->put_Handled(TRUE); })
                .get(),
            &token);
        // Holds one success flag per completed navigation for the whole suite, in order; tests
        // compare the full history or its last entry.
        view_->add_NavigationCompleted(
            callback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>(
                [](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                    BOOL ok = FALSE;
                    args->get_IsSuccess(&ok);
                    completed_.push_back(ok != FALSE);
                    return S_OK;
                })
                .get(),
            &token);

        // Registration completes asynchronously. Waiting for the id before navigating means the
        // start page's document counts the script, which the first test checks as scripts 1.
        std::optional<std::wstring> script_id;
        view_->AddScriptToExecuteOnDocumentCreated(
            L"window.bridge = 1;",
            callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
                [&](HRESULT hr, LPCWSTR id) {
                    if (SUCCEEDED(hr) && id) script_id = id;
                    return S_OK;
                })
                .get());
        ASSERT_TRUE(pump_until([&] { return script_id.has_value(); }));
        ASSERT_EQ(view_->Navigate(L"http://127.0.0.1:8/index.html"), S_OK);
        // Setup ends only after the start page has completed, so every test begins with a loaded
        // document.
        ASSERT_TRUE(pump_until([] { return !completed_.empty(); }));
    }

    // returned receives what the loader call itself gave back, and handed receives what the
    // completion handler got. The null browser folder and the fixed user data folder are what the
    // first test finds in the transcript.
    static Ref<ICoreWebView2Environment> create_environment(HRESULT* returned = nullptr, HRESULT* handed = nullptr) {
        Ref<ICoreWebView2Environment> environment;
        HRESULT result = E_PENDING;
        const HRESULT hr = create_(nullptr, L"C:\\data\\EBWebView", nullptr,
                                   callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                            ICoreWebView2Environment*>([&](HRESULT code, ICoreWebView2Environment* e) {
                                       result = code;
                                       environment = Ref<ICoreWebView2Environment>::share(e);
                                       return S_OK;
                                   })
                                       .get());
        if (returned) *returned = hr;
        // When the call itself fails the handler is not waited for, so handed stays E_PENDING
        // unless it already ran. A timeout here is not reported; the environment simply stays
        // empty.
        if (SUCCEEDED(hr)) pump_until([&] { return result != E_PENDING; });
        if (handed) *handed = result;
        return environment;
    }

    // Rereads the whole transcript on every call. Only text up to each newline is parsed, so a
    // last record still being written is skipped, and lines that fail to parse are dropped.
    static std::vector<Value> transcript() {
        std::vector<Value> records;
        const std::string text = read_file(folder_ + L"\\transcript.jsonl");
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            auto record = vh::json::parse(std::string_view(text).substr(start, end - start));
            if (record) records.push_back(std::move(*record));
        }
        return records;
    }

    // Adds "starting ID" to `events` for every navigation the view starts; `token` removes it.
    static void record_starts(std::vector<std::string>& events, EventRegistrationToken& token) {
        view_->add_NavigationStarting(
            callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
                [&events](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                    UINT64 id = 0;
                    args->get_NavigationId(&id);
                    events.push_back("starting " + std::to_string(id));
                    return S_OK;
                })
                .get(),
            &token);
    }

    // An empty value matches any record that has the key. Otherwise the key must hold a string
    // equal to value, so a non-string value never matches a non-empty one.
    static std::vector<Value> records_with(std::string_view key, std::string_view value = {}) {
        std::vector<Value> found;
        for (Value& r : transcript()) {
            const Value* v = r.find(key);
            if (v && (value.empty() || text_of(v) == value)) found.push_back(std::move(r));
        }
        return found;
    }

    // Runs one action as the page and returns its "done" record.
    static Value act(std::string action_json) {
        // The counter runs across the whole suite, so each action's done record is told apart by
        // its tag. The tag goes right after the opening brace, so action_json must start with '{':
        // {"do":"fly"} with tag 3 becomes {"tag":3,"do":"fly"}.
        const std::string tag = std::to_string(++tag_);
        action_json.insert(1, "\"tag\":" + tag + ",");
        append(folder_ + L"\\actions.jsonl", action_json + "\n");
        Value done;
        // Pumping while waiting lets the double's posted work and the shell's handlers run on this
        // thread before the done record appears. If no done record arrives within two minutes, a
        // default Value is returned.
        pump_until([&] {
            for (Value& r : records_with("done")) {
                const Value* t = r.find("tag");
                if (t && t->as_uint() && std::to_string(*t->as_uint()) == tag) {
                    done = std::move(r);
                    return true;
                }
            }
            return false;
        });
        return done;
    }

    // Lists, in order, the scripts the double saw passed to ExecuteScript, mostly the message
    // handler's echoes.
    static std::vector<std::string> scripts_run() {
        std::vector<std::string> scripts;
        for (const Value& r : records_with("call", "ExecuteScript")) scripts.push_back(text_of(r.find("script")));
        return scripts;
    }

    // Static, so values set in setup, such as the environment the resource handler uses, are
    // shared by all tests and all handlers.
    static inline std::wstring folder_;
    static inline HMODULE module_ = nullptr;
    static inline CreateEnvironment create_ = nullptr;
    static inline HWND window_ = nullptr;
    static inline Ref<ICoreWebView2Environment> environment_;
    static inline Ref<ICoreWebView2Controller> controller_;
    static inline Ref<ICoreWebView2> view_;
    static inline std::vector<bool> completed_;
    // Counts actions sent so far; act pre-increments it, so the first tag is 1.
    static inline unsigned tag_ = 0;
};

// Base64 decoding for response bodies, which the transcript stores encoded. Characters outside the
// alphabet, such as '=' padding, are skipped. Each character adds six bits, and a byte is emitted
// whenever eight are held: "aGk=" gives 26, 6, 36, which emit 0x68 after the second character and
// 0x69 after the third, so "hi".
std::string decode64(const std::string& text) {
    std::string out;
    int bits = 0, value = 0;
    for (char c : text) {
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::char_traits<char>::find(digits, 64, c);
        if (!at) continue;
        value = value << 6 | static_cast<int>(at - digits);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

TEST_F(DoubleTest, RecordsTheShellsSetUpAndLoadsTheStartPageThroughItsResourceHandler) {
    // Checks only what setup recorded, so it depends on no other test having run first.
    const auto created = records_with("call", "CreateCoreWebView2EnvironmentWithOptions");
    ASSERT_FALSE(created.empty());
    EXPECT_EQ(text_of(created[0].find("userDataFolder")), "C:\\data\\EBWebView");
    // Null because create_environment passes no browser folder.
    EXPECT_TRUE(created[0].find("browserExecutableFolder")->is_null());

    const auto devtools = records_with("call", "put_AreDevToolsEnabled");
    ASSERT_EQ(devtools.size(), 1u);
    EXPECT_EQ(*devtools[0].find("value"), Value(false));
    const auto scripts = records_with("call", "AddScriptToExecuteOnDocumentCreated");
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(text_of(scripts[0].find("script")), "window.bridge = 1;");

    const auto document = records_with("document");
    ASSERT_EQ(document.size(), 1u);
    EXPECT_EQ(text_of(document[0].find("document")), "http://127.0.0.1:8/index.html");
    EXPECT_EQ(*document[0].find("scripts"), Value(1));
    const auto loaded = records_with("loaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(*loaded[0].find("loaded"), Value(true));
    const Value* response = loaded[0].find("response");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(*response->find("status"), Value(200));
    EXPECT_EQ(text_of(response->find("headers")), "Content-Type: text/plain");
    EXPECT_EQ(decode64(text_of(response->find("body"))), "hello from http://127.0.0.1:8/index.html");
    // So far only the start page has completed, and successfully.
    EXPECT_EQ(completed_, std::vector<bool>{true});

    LPWSTR source = nullptr;
    // The view's source is the start page, since nothing else has been navigated yet.
    ASSERT_EQ(view_->get_Source(&source), S_OK);
    EXPECT_EQ(take(source), L"http://127.0.0.1:8/index.html");
}

TEST_F(DoubleTest, PostsMessagesAsThePageFromTheGivenOrigin) {
    struct Case {
        std::string action, script;
    };
    // The first case has no source, so the current document's URI is used. In the second, the JSON
    // escape comes back in the script as its UTF-8 bytes. The third sends JSON, so
    // TryGetWebMessageAsString fails and the other branch answers.
    const Case cases[] = {
        {R"({"do":"post","string":"{\"id\":1}"})", "echo http://127.0.0.1:8/index.html {\"id\":1}"},
        {R"({"do":"post","source":"http://127.0.0.1:9/x.html","string":"hi \u0456"})",
         "echo http://127.0.0.1:9/x.html hi \xd1\x96"},
        {R"({"do":"post","json":"{\"id\":2}"})", "not a string {\"id\":2}"},
    };
    for (const Case& c : cases) {
        // Exactly one new script per post shows the message handler ran once for it.
        const std::size_t before = scripts_run().size();
        const Value done = act(c.action);
        EXPECT_EQ(done.find("error"), nullptr) << c.action;
        const auto after = scripts_run();
        ASSERT_EQ(after.size(), before + 1) << c.action;
        EXPECT_EQ(after.back(), c.script);
    }
}

TEST_F(DoubleTest, RequestsGoThroughTheHandlerOnlyWhereAFilterMatches) {
    const Value served = act(R"({"do":"request","uri":"http://127.0.0.1:8/main.js"})");
    EXPECT_EQ(*served.find("filtered"), Value(true));
    EXPECT_EQ(decode64(text_of(served.find("response")->find("body"))), "hello from http://127.0.0.1:8/main.js");
    EXPECT_EQ(*served.find("response")->find("reason"), Value("OK"));

    const Value posted = act(R"({"do":"request","uri":"http://127.0.0.1:8/x","method":"POST"})");
    // The POST still gets a response, but the handler gives non-GET requests an empty body.
    EXPECT_EQ(decode64(text_of(posted.find("response")->find("body"))), "");

    // The URI has the own origin only inside its path; the filter matches from the start, so the
    // handler is never asked and no response is recorded.
    const Value elsewhere = act(R"({"do":"request","uri":"http://127.0.0.1:9/127.0.0.1:8/"})");
    EXPECT_EQ(*elsewhere.find("filtered"), Value(false));
    EXPECT_EQ(elsewhere.find("response"), nullptr);
}

TEST_F(DoubleTest, ReportsWhatTheShellDidWithNavigationsAndNewWindows) {
    struct Case {
        std::string action, key;
        bool expected;
    };
    // In order: a foreign origin the shell cancels; a frame navigation, always cancelled; a new
    // window, always handled; and an own-origin navigation left to go on.
    const Case cases[] = {
        {R"({"do":"navigate","uri":"http://127.0.0.1:9/"})", "cancelled", true},
        {R"({"do":"frame_navigate","uri":"http://127.0.0.1:8/index.html"})", "cancelled", true},
        {R"({"do":"new_window","uri":"http://127.0.0.1:9/"})", "handled", true},
        {R"({"do":"navigate","uri":"http://127.0.0.1:8/other.html"})", "cancelled", false},
    };
    for (const Case& c : cases) {
        const Value done = act(c.action);
        ASSERT_NE(done.find(c.key), nullptr) << c.action;
        EXPECT_EQ(*done.find(c.key), Value(c.expected)) << c.action;
    }
    // The navigation let through loaded its document; the cancelled one did not.
    EXPECT_EQ(records_with("document").size(), 2u);
    // The start page, then the cancelled foreign navigation as a failure, then other.html as a
    // success; the frame navigation adds nothing here.
    EXPECT_EQ(completed_, (std::vector<bool>{true, false, true}));
}

TEST_F(DoubleTest, RaisesANavigationsStartAndItsDocumentApart) {
    std::vector<std::string> events;
    EventRegistrationToken loading{}, starting{};
    // The token is kept so the handler can be removed before events goes out of scope.
    view_->add_ContentLoading(
        callback<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>(
            [&](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
                UINT64 id = 0;
                args->get_NavigationId(&id);
                events.push_back("loading " + std::to_string(id));
                return S_OK;
            })
            .get(),
        &loading);
    record_starts(events, starting);
    const std::size_t documents = records_with("document").size(), completed = completed_.size();

    // "pause" holds the navigation after it starts: one start event, no new document and no
    // completion yet.
    EXPECT_EQ(*act(R"({"do":"navigate","uri":"http://127.0.0.1:8/a.html","pause":true})").find("cancelled"), Value(false));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(records_with("document").size(), documents);
    EXPECT_EQ(completed_.size(), completed);
    EXPECT_EQ(act(R"({"do":"arrive"})").find("error"), nullptr);
    ASSERT_EQ(events.size(), 2u);
    // substr(9) drops "starting " and leaves the id, so the content-loading event must carry the
    // same navigation id.
    EXPECT_EQ(events[1], "loading " + events[0].substr(9)) << "the document belongs to the navigation";
    EXPECT_EQ(records_with("document").size(), documents + 1);
    EXPECT_EQ(completed_.back(), true);

    // Aborted: no document, the old one stays.
    act(R"({"do":"navigate","uri":"http://127.0.0.1:8/b.html","pause":true})");
    EXPECT_EQ(act(R"({"do":"abort"})").find("error"), nullptr);
    // Only b's start was added; an aborted navigation raises no content loading.
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(completed_.back(), false);
    LPWSTR source = nullptr;
    view_->get_Source(&source);
    EXPECT_EQ(take(source), L"http://127.0.0.1:8/a.html");
    EXPECT_NE(act(R"({"do":"arrive"})").find("error"), nullptr) << "nothing is paused any more";
    // Both handlers capture the local events, so they must go before it is destroyed, or later
    // navigations would write to a dead vector.
    view_->remove_ContentLoading(loading);
    view_->remove_NavigationStarting(starting);
}

TEST_F(DoubleTest, EndsASupersededNavigationInEitherOrderAndDefersTheShellsOwn) {
    std::vector<std::string> events;
    EventRegistrationToken starting{}, completed{};
    record_starts(events, starting);
    view_->add_NavigationCompleted(
        callback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>(
            [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                UINT64 id = 0;
                BOOL ok = FALSE;
                args->get_NavigationId(&id);
                args->get_IsSuccess(&ok);
                events.push_back((ok ? "completed " : "failed ") + std::to_string(id));
                return S_OK;
            })
            .get(),
        &completed);
    // Keeps only each event's first word, from index from onwards, since ids differ from run to
    // run.
    const auto ids = [&events](std::size_t from) {
        std::vector<std::string> tail(events.begin() + static_cast<std::ptrdiff_t>(from), events.end());
        for (std::string& e : tail) e = e.substr(0, e.find(' '));
        return tail;
    };

    // a is left paused so that b supersedes it; b is left paused in turn for c.
    act(R"({"do":"navigate","uri":"http://127.0.0.1:8/a.html","pause":true})");
    std::size_t from = events.size();
    act(R"({"do":"navigate","uri":"http://127.0.0.1:8/b.html","pause":true})");
    EXPECT_EQ(ids(from), (std::vector<std::string>{"failed", "starting"})) << "by default the old one ends first";
    from = events.size();
    // With "old_ends_late" the new navigation starts before the superseded one fails, the reverse
    // of the default order.
    act(R"({"do":"navigate","uri":"http://127.0.0.1:8/c.html","old_ends_late":true})");
    EXPECT_EQ(ids(from), (std::vector<std::string>{"starting", "failed", "completed"}));

    act(R"({"do":"defer_navigations"})");
    from = events.size();
    // Navigate is called by the shell, not through an action, while the double defers the shell's
    // own navigations.
    ASSERT_EQ(view_->Navigate(L"http://127.0.0.1:8/d.html"), S_OK);
    // Actions run after what Navigate would have posted before them: by now an undeferred one had started.
    act(R"({"do":"defer_navigations","on":false})");
    EXPECT_EQ(events.size(), from) << "a deferred navigation started";
    // The one deferred navigation now starts and completes, and becomes the source.
    EXPECT_EQ(*act(R"({"do":"start_deferred"})").find("started"), Value(std::uint64_t{1}));
    EXPECT_EQ(ids(from), (std::vector<std::string>{"starting", "completed"}));
    LPWSTR source = nullptr;
    view_->get_Source(&source);
    EXPECT_EQ(take(source), L"http://127.0.0.1:8/d.html");
    // Removed for the same reason as in the previous test: the handlers capture the local events.
    view_->remove_NavigationStarting(starting);
    view_->remove_NavigationCompleted(completed);
}

TEST_F(DoubleTest, OffersPinchZoomThroughTheFifthSettings) {
    Ref<ICoreWebView2Settings> settings;
    ASSERT_EQ(view_->get_Settings(settings.put()), S_OK);
    Ref<ICoreWebView2Settings5> fifth;
    // The fifth settings interface is reached only through QueryInterface on the settings object.
    ASSERT_EQ(settings->QueryInterface(IID_ICoreWebView2Settings5, reinterpret_cast<void**>(fifth.put())), S_OK);
    ASSERT_EQ(fifth->put_IsPinchZoomEnabled(FALSE), S_OK);
    const auto set = records_with("call", "put_IsPinchZoomEnabled");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(*set[0].find("value"), Value(false));
}

TEST_F(DoubleTest, ToldTheParentMovedItRecordsWhereTheParentIs) {
    // The double records where the parent window is on this call; the expected position is read
    // from the same window afterwards.
    ASSERT_EQ(controller_->NotifyParentWindowPositionChanged(), S_OK);
    RECT r{};
    GetWindowRect(window_, &r);
    const auto moved = records_with("call", "NotifyParentWindowPositionChanged");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(*moved[0].find("left"), Value(static_cast<std::int64_t>(r.left)));
    EXPECT_EQ(*moved[0].find("top"), Value(static_cast<std::int64_t>(r.top)));
}

TEST_F(DoubleTest, ActionsItCannotRunAreReportedAsErrors) {
    // An unknown verb, a post carrying no message, and an unknown failure kind.
    for (const char* action : {R"({"do":"fly"})", R"({"do":"post"})", R"({"do":"process_failed","kind":"disk"})"}) {
        const Value done = act(action);
        EXPECT_NE(done.find("error"), nullptr) << action;
    }
}

TEST_F(DoubleTest, CallsOutsideTheContractAreRefusedAndRecorded) {
    // Calls the double does not implement return E_NOTIMPL and are recorded by their interface and
    // method.
    EXPECT_EQ(view_->Reload(), E_NOTIMPL);
    EXPECT_EQ(records_with("unimplemented", "ICoreWebView2::Reload").size(), 1u);

    Ref<ICoreWebView2_2> newer;
    // A refused QueryInterface leaves the out-pointer empty and is recorded once.
    EXPECT_EQ(view_->QueryInterface(IID_ICoreWebView2_2, reinterpret_cast<void**>(newer.put())), E_NOINTERFACE);
    EXPECT_FALSE(newer);
    EXPECT_EQ(records_with("no_interface").size(), 1u);

    Ref<ICoreWebView2Controller2> controller2;
    ASSERT_EQ(controller_->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(controller2.put())), S_OK);
    // The colour's fields are alpha, red, green and blue.
    EXPECT_EQ(controller2->put_DefaultBackgroundColor({255, 10, 20, 30}), S_OK);
    EXPECT_EQ(records_with("call", "put_DefaultBackgroundColor").size(), 1u);
}

TEST_F(DoubleTest, TheWebViewAnswersOnlyOnItsUiThread) {
    HRESULT off_thread = S_OK;
    // join() finishes the call before off_thread is read.
    std::thread([&] { off_thread = view_->ExecuteScript(L"late()", nullptr); }).join();
    EXPECT_EQ(off_thread, RPC_E_WRONG_THREAD);
    EXPECT_EQ(records_with("wrong_thread", "ExecuteScript").size(), 1u);
}

TEST_F(DoubleTest, CreationFailsWhereTheControlFolderSaysSo) {
    // Each fail line names the step that should fail. append adds to the file, so the file is
    // deleted after each case, or the next case would inherit the earlier line.
    const std::wstring fail = folder_ + L"\\fail";
    append(fail, "environment\n");
    HRESULT returned = S_OK, handed = E_PENDING;
    // "environment" makes the loader call itself fail, so no handler is waited for.
    EXPECT_FALSE(create_environment(&returned, &handed));
    EXPECT_EQ(returned, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    DeleteFileW(fail.c_str());

    // "environment-handler" lets the call succeed but hands the failure to the handler.
    append(fail, "environment-handler");
    EXPECT_FALSE(create_environment(&returned, &handed));
    EXPECT_EQ(returned, S_OK);
    EXPECT_EQ(handed, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    DeleteFileW(fail.c_str());

    // "controller" fails controller creation, and the handler must receive no controller.
    append(fail, "controller");
    HRESULT result = E_PENDING;
    environment_->CreateCoreWebView2Controller(
        window_, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
                     [&](HRESULT hr, ICoreWebView2Controller* c) {
                         result = hr;
                         EXPECT_EQ(c, nullptr);
                         return S_OK;
                     })
                     .get());
    EXPECT_TRUE(pump_until([&] { return result != E_PENDING; }));
    EXPECT_TRUE(FAILED(result));
    DeleteFileW(fail.c_str());
}

// Last but one: the browser's failure closes the web view.
TEST_F(DoubleTest, RaisesProcessFailuresOfEachKindAndTheBrowsersClosesTheWebView) {
    std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND> kinds;
    EventRegistrationToken token{};
    // The registration result is checked, since later assertions depend on this handler having
    // been added.
    ASSERT_EQ(view_->add_ProcessFailed(
                  callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
                      [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                          COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                          args->get_ProcessFailedKind(&kind);
                          kinds.push_back(kind);
                          return S_OK;
                      })
                      .get(),
                  &token),
              S_OK);
    // The kind may be named or given as a number; the expected list shows which kind the number
    // raises.
    for (const char* action : {R"({"do":"process_failed","kind":"renderer"})", R"({"do":"process_failed","kind":6})"}) {
        EXPECT_EQ(act(action).find("error"), nullptr) << action;
    }
    // After renderer and numbered failures the view still runs scripts.
    EXPECT_EQ(view_->ExecuteScript(L"still()", nullptr), S_OK) << "a renderer's failure leaves the web view open";
    // The browser's failure is raised last because it closes the web view for every test that
    // follows.
    act(R"({"do":"process_failed","kind":"browser"})");
    EXPECT_EQ(kinds, (std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND>{COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                                                                    COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED,
                                                                    COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED}));
    // Calls after closing fail and are recorded under after_close.
    EXPECT_TRUE(FAILED(view_->Navigate(L"http://127.0.0.1:8/index.html")));
    EXPECT_EQ(records_with("after_close", "Navigate").size(), 1u);
}

// Last: the web view is closed afterwards.
TEST_F(DoubleTest, AfterCloseTheWebViewRefusesCalls) {
    // Close still returns S_OK on the web view the previous test already closed.
    ASSERT_EQ(controller_->Close(), S_OK);
    EXPECT_TRUE(FAILED(view_->ExecuteScript(L"late()", nullptr)));
    EXPECT_EQ(records_with("after_close", "ExecuteScript").size(), 1u);
}

}  // namespace
