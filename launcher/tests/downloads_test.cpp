/*
 * Tests download_update and download_demo. Each fetches an archive, checks its SHA-256 against the
 * digest it is given, unpacks it and records a folder and version in the launcher state. The
 * fixture serves a one-file zip from a test server and offers two hooks: during_download_ runs
 * inside the server's handler before it replies, and on_event_ receives each payload the command
 * emits. Every test loops over kBuilds, so each expectation holds for both commands, each with its
 * own pair of AppState fields.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "commands.hpp"
#include "crypto/sha256.hpp"
#include "state.hpp"
#include "support/env_fixture.hpp"
#include "support/test_server.hpp"
#include "zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using vh::AppState;
using vh::test::Reply;

std::string sha256_hex(std::string_view data) {
    vh::crypto::Sha256 h;
    h.update(data);
    return h.finish_hex();
}

// The two commands are one design over two sets of fields; every case runs for both.
struct Build {
    const char* name;
    vh::Answer (*command)(const vh::App&, const std::string&, const std::string&, const std::string&);
    std::optional<std::string> AppState::*folder;
    std::optional<std::string> AppState::*version;
    std::optional<std::string> AppState::*other_folder;
    std::optional<std::string> AppState::*other_version;
    const char* default_leaf;
};

const Build kBuilds[] = {
    {"download_update", &vh::download_update, &AppState::install_dir, &AppState::installed_version,
     &AppState::demo_install_dir, &AppState::demo_installed_version, "game"},
    {"download_demo", &vh::download_demo, &AppState::demo_install_dir, &AppState::demo_installed_version,
     &AppState::install_dir, &AppState::installed_version, "demo"},
};

class DownloadCommands : public vh::testing::EnvFixture {
protected:
    void SetUp() override {
        EnvFixture::SetUp();
        // Mode 0100755 makes the one entry a regular file with execute permission.
        archive_ = vh::test::make_zip({{.name = "Varnhold.exe", .data = "#!/bin/sh\n", .unix_mode = 0100755}});
        server_ = std::make_unique<vh::test::TestServer>([this](const vh::test::RecordedRequest&) {
            // This runs while the command is still waiting for the archive, so a test can change
            // the saved state in the middle of an install.
            if (during_download_) during_download_();
            return Reply::json(200, archive_);
        });
        // Every emission succeeds, so emitting never fails the command. Payloads are only passed
        // on to on_event_.
        app_.emit = [this](std::string_view, const vh::json::Value& payload) -> std::expected<void, std::string> {
            if (on_event_) on_event_(payload);
            return {};
        };
    }

    vh::Answer run(const Build& b, const std::string& version, std::optional<std::string> digest = std::nullopt) {
        // Without an explicit digest, the archive's real hash is given, so the install succeeds.
        return b.command(app_, server_->url("/build.zip"), digest.value_or(sha256_hex(archive_)), version);
    }

    std::string default_folder(const Build& b) const {
        return data_dir() + "/ua.varnhold.launcher/" + b.default_leaf;
    }
    std::string state_file() const { return config_dir() + "/ua.varnhold.launcher/launcher.json"; }

    vh::App app_;
    std::string archive_;
    std::unique_ptr<vh::test::TestServer> server_;
    std::function<void()> during_download_;
    std::function<void(const vh::json::Value&)> on_event_;
};

TEST_F(DownloadCommands, InstallIntoTheDefaultFolderAndRecordIt) {
    for (const Build& b : kBuilds) {
        ASSERT_TRUE(vh::save_state(AppState{}));
        // A successful install answers a JSON null.
        EXPECT_EQ(run(b, "1.4.2"), vh::Answer(vh::json::Value{})) << b.name;
        EXPECT_EQ(read_file(default_folder(b) + "/Varnhold.exe"), "#!/bin/sh\n") << b.name;
        AppState expected;
        expected.*b.folder = default_folder(b);
        expected.*b.version = "1.4.2";
        // Only the command's own folder and version end up set. The default folder is recorded
        // when no folder was stored.
        EXPECT_EQ(vh::load_state(), expected) << b.name;
    }
}

TEST_F(DownloadCommands, UseTheStoredFolderAndLeaveTheOtherBuildAlone) {
    for (const Build& b : kBuilds) {
        const std::string mine = root() + "/chosen " + b.default_leaf;
        AppState before;
        before.*b.folder = mine;
        before.*b.version = "0.9";
        // The other build's fields hold backslashes and quotes, so the state must carry them
        // through the save untouched.
        before.*b.other_folder = "C:\\Other \"folder\"";
        before.*b.other_version = "7.7";
        ASSERT_TRUE(vh::save_state(before));

        EXPECT_EQ(run(b, ""), vh::Answer(vh::json::Value{})) << b.name;
        EXPECT_TRUE(fs::exists(mine + "/Varnhold.exe")) << b.name;
        // With a folder stored, the default folder is never created.
        EXPECT_FALSE(fs::exists(default_folder(b))) << b.name;
        AppState expected = before;
        expected.*b.version = "";  // an empty version is recorded as given
        EXPECT_EQ(vh::load_state(), expected) << b.name;
    }
}

// The state is read again after the download. A change to the other build made during the download
// survives, but the command's own folder is overwritten with the default folder it actually
// installed into.
TEST_F(DownloadCommands, KeepChangesSavedDuringTheInstallButNotOfTheirOwnFolder) {
    for (const Build& b : kBuilds) {
        ASSERT_TRUE(vh::save_state(AppState{}));
        // While the archive downloads, the player picks another folder and the other build is recorded.
        during_download_ = [&] {
            AppState changed = vh::load_state();
            changed.*b.folder = "/picked/meanwhile";
            changed.*b.other_version = "other 2.0";
            ASSERT_TRUE(vh::save_state(changed));
        };
        EXPECT_EQ(run(b, "3.0"), vh::Answer(vh::json::Value{})) << b.name;
        during_download_ = nullptr;
        AppState expected;
        expected.*b.folder = default_folder(b);  // the folder the build actually went into
        expected.*b.version = "3.0";
        expected.*b.other_version = "other 2.0";
        EXPECT_EQ(vh::load_state(), expected) << b.name;
    }
}

TEST_F(DownloadCommands, AFailedInstallRecordsNothing) {
    for (const Build& b : kBuilds) {
        AppState before;
        before.*b.version = "1.0";
        ASSERT_TRUE(vh::save_state(before));
        const auto file_before = read_file(state_file());

        // A digest of 64 'a' characters never matches. The error names both digests, and the state
        // file stays byte for byte the same.
        auto answer = run(b, "2.0", std::string(64, 'a'));
        ASSERT_FALSE(answer) << b.name;
        EXPECT_EQ(answer.error(), "checksum mismatch (expected " + std::string(64, 'a') + ", got " +
                                      sha256_hex(archive_) + ")");
        EXPECT_EQ(read_file(state_file()), file_before) << b.name;
    }
}

TEST_F(DownloadCommands, AnswerTheSaveFailureAndKeepTheOldState) {
    for (const Build& b : kBuilds) {
        AppState before;
        before.*b.folder = root() + "/install " + b.default_leaf;
        before.*b.version = "1.0";
        ASSERT_TRUE(vh::save_state(before));

        // Once the build is unpacked, make the state's folder impossible to reach for the save.
        write_file(root() + "/not-a-folder", "");
        on_event_ = [&](const vh::json::Value& payload) {
            // Once the "done" event arrives, the configuration home points below a regular file,
            // so saving the state fails with an OS error.
            if (*payload.find("phase") == vh::json::Value("done")) set_env("XDG_CONFIG_HOME", root() + "/not-a-folder/cfg");
        };
        auto answer = run(b, "2.0");
        on_event_ = nullptr;
        // Restored before the checks, so that load_state reads the real state file again.
        set_env("XDG_CONFIG_HOME", config_dir());

        ASSERT_FALSE(answer) << b.name;
        EXPECT_TRUE(std::regex_match(answer.error(), std::regex(".+ \\(os error [0-9]+\\)"))) << answer.error();
        // The unpacked build stays in place even though the state could not be saved, and the
        // saved state keeps its old folder and version.
        EXPECT_TRUE(fs::exists(*(before.*b.folder) + "/Varnhold.exe")) << b.name;
        EXPECT_EQ(vh::load_state(), before) << b.name;
    }
}

}  // namespace
