#pragma once
// A test fixture that gives each test its own folder tree and points HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME and TMPDIR into it, restoring every variable it touched afterwards.
//
//   root/home     HOME
//   root/config   XDG_CONFIG_HOME (roaming folder)
//   root/data     XDG_DATA_HOME   (local folder)
//   root/tmp      TMPDIR

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace vh::testing {

class EnvFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/vh-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* sub : {"home", "config", "data", "tmp"}) std::filesystem::create_directories(root_ / sub);
        set_env("HOME", home());
        set_env("XDG_CONFIG_HOME", config_dir());
        set_env("XDG_DATA_HOME", data_dir());
        set_env("TMPDIR", tmp_dir());
    }

    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        saved_.clear();
        std::error_code ec;
        // Tests may remove permissions; give them back so the tree can go.
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(root_, ec);
    }

    // Sets (or, with nothing, unsets) a variable for the rest of the test.
    void set_env(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::string root() const { return root_.string(); }
    std::string home() const { return (root_ / "home").string(); }
    std::string config_dir() const { return (root_ / "config").string(); }
    std::string data_dir() const { return (root_ / "data").string(); }
    std::string tmp_dir() const { return (root_ / "tmp").string(); }

    static void write_file(const std::string& path, std::string_view content) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    static std::optional<std::string> read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vh::testing
