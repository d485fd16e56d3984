#pragma once
// The scripts the shell injects into its page before any page script runs, the page's own origin
// and the names both sides of the bridge share.

#include <cstdint>
#include <string>
#include <string_view>

namespace vh::shell {

// Where the page lives and how its script reaches the shell: the only differences between the
// GTK shell and the Windows one as far as the page can tell.
struct PageTransport {
    std::string_view scheme;    // the origin's scheme, "varnhold" or "http"
    std::string_view host;      // the origin's host
    std::string_view origin;    // scheme + "://" + host
    // A script expression giving the object whose postMessage(string) reaches the shell, or a
    // false value when this page has none.
    std::string_view channel;
};

// WebKitGTK: a URI scheme of ours, so nothing on the network can ever share the origin, and a
// WebKit script message handler.
inline constexpr PageTransport kWebKitTransport{
    "varnhold", "app", "varnhold://app",
    "window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varnhold"};
// WebView2: the plain http form under a private name that the shell answers itself, so no request
// to it ever leaves the machine, and the web view's message channel.
inline constexpr PageTransport kWebView2Transport{"http", "varnhold.localhost", "http://varnhold.localhost",
                                                  "window.chrome && window.chrome.webview"};

#ifdef _WIN32
inline constexpr const PageTransport& kPageTransport = kWebView2Transport;
#else
inline constexpr const PageTransport& kPageTransport = kWebKitTransport;
#endif

// The WebKit script message handler every call of the GTK shell travels through.
inline constexpr std::string_view kMessageHandler = "varnhold";

// True for an address of a page under the origin: the origin followed by "/".
bool is_own_page(std::string_view uri, std::string_view origin);
// The address the window opens: the start page under the origin.
std::string start_address(const PageTransport& transport, std::string_view start_page);

// Defines window.__VARNHOLD__ (invoke, listen, window.getCurrent) and the drag region. A call goes
// to the shell as one string: its document's token, ":", its decimal id, ":", then {"cmd":…,"args":…}
// as JSON, so the shell can answer a call whose JSON it cannot read, and only in the document that made it.
std::string core_bridge_script(const PageTransport& transport);
// The core script of this build's shell.
std::string_view core_bridge_script();
// Adds the dialog member (open, save, message) to the bridge object.
std::string_view dialog_bridge_script();

}  // namespace vh::shell
