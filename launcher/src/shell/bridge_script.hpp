#pragma once
// The scripts the shell injects into its page before any page script runs, and the names both
// sides of the bridge share.

#include <string_view>

namespace vh::shell {

// The page's own origin: a URI scheme of ours, so nothing on the network can ever share it.
inline constexpr std::string_view kScheme = "varnhold";
inline constexpr std::string_view kOrigin = "varnhold://app";
inline constexpr std::string_view kStartUrl = "varnhold://app/index.html";
// The WebKit script message handler every call travels through.
inline constexpr std::string_view kMessageHandler = "varnhold";

// Defines window.__VARNHOLD__ (invoke, listen, window.getCurrent) and the drag region.
std::string_view core_bridge_script();
// Adds the dialog member (open, save, message) to the bridge object.
std::string_view dialog_bridge_script();

}  // namespace vh::shell
