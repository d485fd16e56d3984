// Times one download_and_install of a build archive, the way the launcher runs it.
//   varnhold-bench-install URL SHA256 INSTALL_DIR
// Prints one line of key=value pairs:
//   seconds          the whole call
//   extract_seconds  from the "extract" event (archive downloaded and verified) to the end of the
//                    call: the ZIP reader and file writer alone on the local temporary archive
//   extract_cpu_seconds  processor time (user + system) of every thread over the same span
//   idle_kib         peak resident memory of this process before the call
//   peak_kib         peak resident memory after it
//   events, bytes    progress events sent and bytes downloaded

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <sys/resource.h>

#include "updater.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The process's peak resident set so far (VmHWM), in KiB; 0 where /proc is missing.
unsigned long long peak_resident_kib() {
    unsigned long long kib = 0;
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) break;
        std::fclose(f);
    }
    return kib;
}

// User plus system processor time of this process so far, in seconds.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL SHA256 INSTALL_DIR\n", argv[0]);
        return 2;
    }
    vh::App app;
    std::size_t events = 0;
    std::uint64_t downloaded = 0;
    std::optional<Clock::time_point> extract_start;
    double extract_cpu_start = 0;
    app.emit = [&](std::string_view, const vh::json::Value& payload) -> std::expected<void, std::string> {
        ++events;
        if (const auto* n = payload.find("downloaded")) downloaded = *n->as_uint();
        if (const auto* phase = payload.find("phase"); phase && phase->as_string() && *phase->as_string() == "extract") {
            extract_start = Clock::now();
            extract_cpu_start = cpu_seconds();
        }
        return {};
    };
    const std::string url = argv[1], digest = argv[2], install_dir = argv[3];
    const unsigned long long idle_kib = peak_resident_kib();

    const auto start = Clock::now();
    auto result = vh::download_and_install(app, url, digest, install_dir);
    const auto end = Clock::now();
    const double extract_cpu_seconds = cpu_seconds() - extract_cpu_start;
    if (!result) {
        std::fprintf(stderr, "install failed: %s\n", result.error().c_str());
        return 1;
    }
    const unsigned long long peak_kib = peak_resident_kib();
    const double seconds = std::chrono::duration<double>(end - start).count();
    const double extract_seconds = extract_start ? std::chrono::duration<double>(end - *extract_start).count() : -1.0;
    std::printf("seconds=%.3f extract_seconds=%.3f extract_cpu_seconds=%.3f idle_kib=%llu peak_kib=%llu events=%zu bytes=%llu\n",
                seconds, extract_seconds, extract_cpu_seconds, idle_kib, peak_kib, events,
                static_cast<unsigned long long>(downloaded));
    return 0;
}
