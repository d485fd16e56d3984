#pragma once
// The build installer: download an archive with progress, verify its SHA-256, unpack it.

#include <cstdint>
#include <expected>
#include <string>

#include "app.hpp"

namespace vh {

struct DownloadProgress {
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    double pct = 0.0;
    double speed = 0.0;
    std::string phase;  // "download", "extract" or "done"
};

json::Value to_json(const DownloadProgress& progress);

// Sends one "download-progress" event; the result is the shell's.
std::expected<void, std::string> emit_download_progress(const App& app, const DownloadProgress& progress);

// Fetches url, checks it against expected_sha256 (case-insensitive), unpacks it into install_dir.
// Error: the install_error text the page receives.
std::expected<void, std::string> download_and_install(const App& app, const std::string& url,
                                                      const std::string& expected_sha256,
                                                      const std::string& install_dir);

}  // namespace vh
