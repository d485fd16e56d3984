#pragma once
// The maker's web service: requests, the records it answers with and their error texts.

#include <cstdint>
#include <optional>
#include <string>

#include "app.hpp"

namespace vh {

struct UpdateInfo {
    std::string latest_version;
    bool needs_update = false;
    std::optional<std::string> url;
    std::string sha256;
    std::uint64_t size = 0;
    std::string notes;
};

struct DemoInfo {
    std::string version;
    std::string sha256;
    std::uint64_t size = 0;
    std::string notes;
    std::optional<std::string> url;
    std::optional<std::string> error;
};

// The identifier the heartbeat sends.
std::string device_id();

// The pass-through commands: the reply's JSON value in its generic form, or http_error_text.
Answer get_feed(const App& app);
Answer get_announce(const App& app);
Answer get_social(const App& app);
Answer heartbeat(const App& app);

// The update check: the UpdateInfo record (fields in order), or "network: "/"bad response: " + text.
Answer check_update(const App& app);
// The demo check: the DemoInfo record, "rate_limited", a service error prefix, or the reply's error text.
Answer check_demo(const App& app);

// Strict record readers (exposed for tests and fuzzing).
std::optional<UpdateInfo> parse_update_info(std::string_view body);
std::optional<DemoInfo> parse_demo_info(std::string_view body);
json::Value to_json(const UpdateInfo& info);
json::Value to_json(const DemoInfo& info);

}  // namespace vh
