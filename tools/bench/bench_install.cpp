// Times one download_and_install of a build archive, the way the launcher runs it.
//   varnhold-bench-install URL SHA256 INSTALL_DIR
// Prints the wall time, the number of progress events and the archive's size.

#include <chrono>
#include <cstdio>
#include <string>

#include "updater.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL SHA256 INSTALL_DIR\n", argv[0]);
        return 2;
    }
    vh::App app;
    std::size_t events = 0;
    std::uint64_t downloaded = 0;
    app.emit = [&](std::string_view, const vh::json::Value& payload) -> std::expected<void, std::string> {
        ++events;
        if (const auto* n = payload.find("downloaded")) downloaded = *n->as_uint();
        return {};
    };
    const auto start = std::chrono::steady_clock::now();
    auto result = vh::download_and_install(app, argv[1], argv[2], argv[3]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
        std::fprintf(stderr, "install failed: %s\n", result.error().c_str());
        return 1;
    }
    std::printf("seconds=%.3f events=%zu bytes=%llu\n", seconds, events, static_cast<unsigned long long>(downloaded));
    return 0;
}
