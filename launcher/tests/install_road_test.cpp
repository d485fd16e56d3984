// The whole update road through the command runner against the local web service: check, download
// with progress, verify, unpack, record, start; the same for the demo; a forged digest changes nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "json/json.hpp"
#include "support/env_fixture.hpp"
#include "support/local_web_service.hpp"
#include "support/runner_process.hpp"

namespace fs = std::filesystem;
using ::testing::StartsWith;

namespace {

class InstallRoad : public vh::testing::EnvFixture {
protected:
    // Runs one request to its end and returns its answer line parsed, with the events it sent.
    struct Outcome {
        vh::json::Value answer;
        std::vector<vh::json::Value> events;
    };
    Outcome call(const std::string& base, const std::string& cmd, const vh::json::Value& args = {}) {
        vh::json::Value request = vh::json::Object{{"id", 1}, {"cmd", cmd}, {"args", args}};
        const auto result = vh::test::run_cmd({vh::json::write(request)}, {"--api-base", base});
        EXPECT_EQ(result.exit_code, 0);
        Outcome outcome;
        for (const auto& line : result.lines) {
            auto value = vh::json::parse(line);
            if (!value) {
                ADD_FAILURE() << "not JSON: " << line;
                continue;
            }
            if (value->find("event")) outcome.events.push_back(*value);
            else outcome.answer = *value;
        }
        return outcome;
    }

    static std::string text(const vh::json::Value& record, std::string_view key) {
        const auto* value = record.find(key);
        return value && value->as_string() ? *value->as_string() : std::string("<absent>");
    }

    static bool wait_for(const fs::path& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fs::exists(path);
    }

    // Checks for a build, installs what is offered into the default folder and starts it.
    void install_and_play(const std::string& base, bool demo) {
        const auto check = call(base, demo ? "check_demo" : "check_update");
        const auto* offer = check.answer.find("ok");
        ASSERT_NE(offer, nullptr) << vh::json::write(check.answer);
        const std::string version = text(*offer, demo ? "version" : "latest_version");

        const auto install = call(base, demo ? "download_demo" : "download_update",
                                  vh::json::Object{{"url", text(*offer, "url")},
                                                   {"sha256", text(*offer, "sha256")},
                                                   {"version", version}});
        EXPECT_EQ(vh::json::write(install.answer), R"({"id":1,"ok":null})");
        ASSERT_GE(install.events.size(), 2u);
        const auto phase = [&](std::size_t i) {
            return text(*install.events[i].find("payload"), "phase");
        };
        EXPECT_EQ(phase(install.events.size() - 2), "extract");
        EXPECT_EQ(phase(install.events.size() - 1), "done");

        const auto report = call(base, "get_state");
        const auto* state = report.answer.find("ok");
        ASSERT_NE(state, nullptr);
        const std::string folder = text(*state, demo ? "demo_install_dir" : "install_dir");
        EXPECT_EQ(folder, data_dir() + "/ua.varnhold.launcher/" + (demo ? "demo" : "game"));
        EXPECT_EQ(text(*state, demo ? "demo_installed_version" : "installed_version"), version);
        EXPECT_TRUE(fs::exists(fs::path(folder) / "data"));

        EXPECT_EQ(vh::json::write(call(base, demo ? "launch_demo" : "launch_game").answer), R"({"id":1,"ok":null})");
        EXPECT_TRUE(wait_for(fs::path(folder) / "played.txt")) << "the installed program did not run";
    }
};

TEST_F(InstallRoad, GameIsCheckedInstalledRecordedAndStarted) {
    vh::test::LocalWebService service({});
    ASSERT_THAT(service.base(), StartsWith("http://127.0.0.1:"));

    const auto before = call(service.base(), "check_update").answer;
    EXPECT_EQ(vh::json::write(*before.find("ok")->find("needs_update")), "true");
    install_and_play(service.base(), false);

    // Once the offered version is installed, the service no longer offers it.
    const auto after = call(service.base(), "check_update").answer;
    EXPECT_EQ(vh::json::write(*after.find("ok")->find("needs_update")), "false");
}

TEST_F(InstallRoad, DemoIsInstalledBesideTheGameWithoutTouchingIt) {
    vh::test::LocalWebService service({});
    ASSERT_FALSE(service.base().empty());
    install_and_play(service.base(), true);
    const auto report = call(service.base(), "get_state");
    EXPECT_EQ(text(*report.answer.find("ok"), "installed_version"), "");
}

TEST_F(InstallRoad, AForgedDigestIsRefusedAndNothingIsRecorded) {
    vh::test::LocalWebService service({"--wrong-digest"});
    ASSERT_FALSE(service.base().empty());
    const auto offer = *call(service.base(), "check_update").answer.find("ok");
    const auto install = call(service.base(), "download_update",
                              vh::json::Object{{"url", text(offer, "url")},
                                               {"sha256", text(offer, "sha256")},
                                               {"version", "9.9.9"}});
    const auto* error = install.answer.find("err");
    ASSERT_NE(error, nullptr);
    EXPECT_THAT(*error->as_string(), StartsWith("checksum mismatch (expected " + text(offer, "sha256") + ", got "));
    for (const auto& event : install.events) EXPECT_EQ(text(*event.find("payload"), "phase"), "download");
    EXPECT_FALSE(fs::exists(fs::path(data_dir()) / "ua.varnhold.launcher" / "game"));
    EXPECT_FALSE(fs::exists(fs::path(tmp_dir()) / "varnhold_update.zip"));
    EXPECT_FALSE(fs::exists(fs::path(config_dir()) / "ua.varnhold.launcher" / "launcher.json"));
}

}  // namespace
