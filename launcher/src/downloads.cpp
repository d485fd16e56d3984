// download_update and download_demo: one design over two sets of state fields.

#include <functional>
#include <optional>
#include <string>

#include "commands.hpp"
#include "state.hpp"
#include "updater.hpp"

namespace vh {
namespace {

struct BuildFields {
    std::optional<std::string> AppState::*folder;
    std::optional<std::string> AppState::*version;
    std::string (*default_folder)();
};

constexpr BuildFields kGame{&AppState::install_dir, &AppState::installed_version, &default_install_dir};
constexpr BuildFields kDemo{&AppState::demo_install_dir, &AppState::demo_installed_version, &default_demo_install_dir};

Answer download_build(const App& app, const BuildFields& fields, const std::string& url, const std::string& sha256,
                      const std::string& version) {
    const AppState before = load_state();
    const std::optional<std::string>& stored = before.*fields.folder;
    const std::string folder = stored ? *stored : fields.default_folder();

    if (auto installed = download_and_install(app, url, sha256, folder); !installed)
        return std::unexpected(installed.error());

    // Record under the state lock on the state as it is now, so fields that other commands saved
    // while the build downloaded survive.
    auto saved = update_state([&](AppState& state) {
        state.*fields.folder = folder;
        state.*fields.version = version;
    });
    if (!saved) return std::unexpected(saved.error());
    return json::Value{};
}

}  // namespace

Answer download_update(const App& app, const std::string& url, const std::string& sha256, const std::string& version) {
    return download_build(app, kGame, url, sha256, version);
}

Answer download_demo(const App& app, const std::string& url, const std::string& sha256, const std::string& version) {
    return download_build(app, kDemo, url, sha256, version);
}

}  // namespace vh
