// The web service client: one HTTP client per call, pass-through replies and the two strict records.

#include "backend.hpp"

#include <array>
#include <string_view>

#include "platform/platform.hpp"
#include "state.hpp"

namespace vh {
namespace {

constexpr std::string_view kNetworkPrefix = "network: ";
constexpr std::string_view kBadResponsePrefix = "bad response: ";

std::string decode_error_text() { return http::Error{http::ErrorKind::Read, {}}.text(); }

http::Request get_request(const App& app, std::string_view path) {
    return http::Request{"GET", app.api_base + std::string(path), std::nullopt};
}

http::Request post_request(const App& app, std::string_view path, const json::Value& body) {
    return http::Request{"POST", app.api_base + std::string(path), json::write(json::to_generic(body))};
}

// One request with a client of its own, the whole body read; the client goes when the call ends.
std::expected<http::Response, http::Error> fetch_once(const App& app, const http::Request& request) {
    http::Client client(app.http);
    return client.fetch(request);
}

Answer passthrough(const App& app, const http::Request& request) {
    auto response = fetch_once(app, request);
    if (!response) return std::unexpected(response.error().text());
    auto value = json::parse(response->body);
    if (!value) return std::unexpected(decode_error_text());
    return std::move(*value);
}

// The failure of a record check: before the head "network: ", after it "bad response: ".
std::string service_error(const http::Error& error) {
    const auto prefix = error.kind == http::ErrorKind::Read ? kBadResponsePrefix : kNetworkPrefix;
    return std::string(prefix) + error.text();
}

std::string bad_body_error() { return std::string(kBadResponsePrefix) + decode_error_text(); }

// Field readers of the strict records. Each refuses any other JSON type.
bool read_string(const json::Value& v, std::string& out) {
    const std::string* s = v.as_string();
    if (!s) return false;
    out = *s;
    return true;
}

bool read_optional_string(const json::Value& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    const std::string* s = v.as_string();
    if (!s) return false;
    out = *s;
    return true;
}

bool read_bool(const json::Value& v, bool& out) {
    const bool* b = v.as_bool();
    if (!b) return false;
    out = *b;
    return true;
}

// The reader keeps a plain whole number that fits 64 bits unsigned as such; a fraction, an
// exponent, "-0", a negative or a larger number comes out as another type and is refused.
bool read_size(const json::Value& v, std::uint64_t& out) {
    const std::uint64_t* u = v.as_uint();
    if (!u) return false;
    out = *u;
    return true;
}

// Reads the members of an object against a fixed field list: a field named twice fails (even when
// its first value was null), other keys are dropped. field_reader(index, value) reads one field.
template <std::size_t N, typename Reader>
bool read_fields(const json::Object& members, const std::array<std::string_view, N>& names, Reader&& field_reader) {
    std::array<bool, N> seen{};
    for (const auto& [key, value] : members) {
        for (std::size_t i = 0; i < N; ++i) {
            if (key != names[i]) continue;
            if (seen[i]) return false;
            seen[i] = true;
            if (!field_reader(i, value)) return false;
            break;
        }
    }
    return true;
}

constexpr std::array<std::string_view, 6> kUpdateFields{"latest_version", "needs_update", "url",
                                                        "sha256",         "size",         "notes"};
constexpr std::array<std::string_view, 6> kDemoFields{"version", "sha256", "size", "notes", "url", "error"};

bool read_update_field(UpdateInfo& info, std::size_t index, const json::Value& v) {
    switch (index) {
        case 0: return read_string(v, info.latest_version);
        case 1: return read_bool(v, info.needs_update);
        case 2: return read_optional_string(v, info.url);
        case 3: return read_string(v, info.sha256);
        case 4: return read_size(v, info.size);
        case 5: return read_string(v, info.notes);
    }
    return false;
}

bool read_demo_field(DemoInfo& info, std::size_t index, const json::Value& v) {
    switch (index) {
        case 0: return read_string(v, info.version);
        case 1: return read_string(v, info.sha256);
        case 2: return read_size(v, info.size);
        case 3: return read_string(v, info.notes);
        case 4: return read_optional_string(v, info.url);
        case 5: return read_optional_string(v, info.error);
    }
    return false;
}

json::Value optional_text(const std::optional<std::string>& text) {
    if (!text) return json::Value{};
    return json::Value{*text};
}

}  // namespace

std::string device_id() { return platform::machine_id(); }

Answer get_feed(const App& app) { return passthrough(app, get_request(app, "/api/feed")); }

Answer get_announce(const App& app) { return passthrough(app, get_request(app, "/api/announce")); }

Answer get_social(const App& app) { return passthrough(app, get_request(app, "/api/social")); }

Answer heartbeat(const App& app) {
    const json::Value body{json::Object{{"id", json::Value{device_id()}}}};
    return passthrough(app, post_request(app, "/api/heartbeat", body));
}

std::optional<UpdateInfo> parse_update_info(std::string_view body) {
    auto document = json::parse_document(body);
    if (!document) return std::nullopt;
    const json::Object* members = document->as_object();
    if (!members) return std::nullopt;
    UpdateInfo info;
    if (!read_fields(*members, kUpdateFields,
                     [&](std::size_t i, const json::Value& v) { return read_update_field(info, i, v); }))
        return std::nullopt;
    return info;
}

std::optional<DemoInfo> parse_demo_info(std::string_view body) {
    auto document = json::parse_document(body);
    if (!document) return std::nullopt;
    DemoInfo info;
    if (const json::Object* members = document->as_object()) {
        if (!read_fields(*members, kDemoFields,
                         [&](std::size_t i, const json::Value& v) { return read_demo_field(info, i, v); }))
            return std::nullopt;
        return info;
    }
    if (const json::Array* elements = document->as_array()) {
        // The array form lists the fields in order; missing trailing ones keep their defaults.
        if (elements->size() > kDemoFields.size()) return std::nullopt;
        for (std::size_t i = 0; i < elements->size(); ++i)
            if (!read_demo_field(info, i, (*elements)[i])) return std::nullopt;
        return info;
    }
    return std::nullopt;
}

json::Value to_json(const UpdateInfo& info) {
    return json::Object{
        {"latest_version", json::Value{info.latest_version}},
        {"needs_update", json::Value{info.needs_update}},
        {"url", optional_text(info.url)},
        {"sha256", json::Value{info.sha256}},
        {"size", json::Value{info.size}},
        {"notes", json::Value{info.notes}},
    };
}

json::Value to_json(const DemoInfo& info) {
    return json::Object{
        {"version", json::Value{info.version}},
        {"sha256", json::Value{info.sha256}},
        {"size", json::Value{info.size}},
        {"notes", json::Value{info.notes}},
        {"url", optional_text(info.url)},
        {"error", optional_text(info.error)},
    };
}

Answer check_update(const App& app) {
    const AppState state = load_state();
    const std::string folder = state.install_dir ? *state.install_dir : default_install_dir();
    // A recorded version counts only while the game it names is really there.
    const std::string current_version = find_game_exe(folder) ? state.installed_version.value_or("") : "";

    const json::Value body{json::Object{{"current_version", json::Value{current_version}}}};
    auto response = fetch_once(app, post_request(app, "/api/update/check", body));
    if (!response) return std::unexpected(service_error(response.error()));
    auto info = parse_update_info(response->body);
    if (!info) return std::unexpected(bad_body_error());
    return to_json(*info);
}

Answer check_demo(const App& app) {
    constexpr long kTooManyRequests = 429;
    const json::Value body{json::Object{}};
    http::Client client(app.http);
    bool rate_limited = false;
    std::string reply;
    auto done = client.perform(
        post_request(app, "/api/demo/download", body),
        [&](const http::Head& head) {
            // A refusal for load is told as such; its body is not read.
            rate_limited = head.status == kTooManyRequests;
            return !rate_limited;
        },
        [&](std::string_view chunk) {
            reply.append(chunk);
            return true;
        });
    if (rate_limited) return std::unexpected(std::string("rate_limited"));
    if (!done) return std::unexpected(service_error(done.error()));
    auto info = parse_demo_info(reply);
    if (!info) return std::unexpected(bad_body_error());
    if (info->error) return std::unexpected(*info->error);
    return to_json(*info);
}

}  // namespace vh
