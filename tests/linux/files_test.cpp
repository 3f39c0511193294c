// Where the Linux build saves: the desktop's pictures folder, read from its user-dirs file as
// xdg-user-dir reads it, else from the environment, else the home folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/linux/files_posix.h"

namespace {

namespace fs = std::filesystem;

TEST(UserDirs, TheFilesAssignmentAsXdgUserDirReadsIt) {
    const struct {
        const char* text;
        std::optional<std::string> folder;
    } cases[] = {
        {"XDG_PICTURES_DIR=\"$HOME/Pictures\"\n", "/home/u/Pictures"},
        {"# written by "
         "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n",
         "/home/u/Bilder"},
        {"XDG_PICTURES_DIR=\"/srv/photos\"", "/srv/photos"},                      // absolute, no line end
        {"  XDG_PICTURES_DIR = \"$HOME/My Pictures\"\n", "/home/u/My Pictures"},  // blanks around
        {"XDG_PICTURES_DIR=\"$HOME/a\\\"b\\\\c\\$d\"\n", "/home/u/a\"b\\c$d"},    // escapes undone
        {"XDG_PICTURES_DIR=\"$HOME\"\n", "/home/u"},                              // the home itself
        {"XDG_PICTURES_DIR=\"$HOME/one\"\nXDG_PICTURES_DIR=\"$HOME/two\"\n", "/home/u/two"},  // the last
        {"#XDG_PICTURES_DIR=\"$HOME/Pictures\"\n", std::nullopt},                             // a comment
        {"XDG_PICTURES_DIR=\"Pictures\"\n", std::nullopt},                       // neither $HOME nor absolute
        {"XDG_PICTURES_DIR=$HOME/Pictures\n", std::nullopt},                     // no quotes
        {"XDG_PICTURES_DIR=\"$HOME/Pictures\n", std::nullopt},                   // no closing quote
        {"XDG_PICTURES_DIRS=\"/x\"\nXDG_DOCUMENTS_DIR=\"/y\"\n", std::nullopt},  // other keys
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UserDirFromFile(c.text, "XDG_PICTURES_DIR", "/home/u"), c.folder) << c.text;
    }
}

// The environment of the test's process, set for one test and put back after it.
class Environment : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("quorin-files-test-" + std::to_string(getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root / "home" / ".config");
        Set("HOME", (m_root / "home").string());
        Unset("XDG_CONFIG_HOME");
        Unset("XDG_PICTURES_DIR");
    }
    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        fs::remove_all(m_root);
    }
    void Set(const std::string& name, const std::string& value) {
        Save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Save(name);
        unsetenv(name.c_str());
    }
    void WriteUserDirs(const fs::path& configFolder, const std::string& text) {
        fs::create_directories(configFolder);
        std::ofstream(configFolder / "user-dirs.dirs") << text;
    }
    fs::path Home() const { return m_root / "home"; }

    fs::path m_root;

private:
    void Save(const std::string& name) {
        if (m_saved.find(name) == m_saved.end()) {
            const char* value = std::getenv(name.c_str());
            m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST_F(Environment, PicturesFolderFromTheUserDirsFileThenTheEnvironmentThenHome) {
    // Nothing set: the home folder.
    EXPECT_EQ(PicturesFolder(), Home().string());
    // The environment, when it names a folder.
    fs::create_directories(m_root / "env-pictures");
    Set("XDG_PICTURES_DIR", (m_root / "env-pictures").string());
    EXPECT_EQ(PicturesFolder(), (m_root / "env-pictures").string());
    // The file in ~/.config wins, with $HOME expanded, once its folder exists.
    WriteUserDirs(Home() / ".config", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    EXPECT_EQ(PicturesFolder(), (m_root / "env-pictures").string());
    fs::create_directories(Home() / "Bilder");
    EXPECT_EQ(PicturesFolder(), (Home() / "Bilder").string());
    // XDG_CONFIG_HOME moves the file.
    WriteUserDirs(m_root / "config", "XDG_PICTURES_DIR=\"$HOME/Fotos\"\n");
    fs::create_directories(Home() / "Fotos");
    Set("XDG_CONFIG_HOME", (m_root / "config").string());
    EXPECT_EQ(PicturesFolder(), (Home() / "Fotos").string());
    // A folder that is gone: the environment's, and without it the home folder.
    fs::remove_all(Home() / "Fotos");
    EXPECT_EQ(PicturesFolder(), (m_root / "env-pictures").string());
    Unset("XDG_PICTURES_DIR");
    EXPECT_EQ(PicturesFolder(), Home().string());
}

TEST(NewFiles, AreMadeNewAndNeverReplaceAnything) {
    const fs::path folder = fs::temp_directory_path() / ("quorin-newfile-test-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::vector<uint8_t> bytes = {1, 2, 3};
    std::string reason;
    EXPECT_EQ(WriteNewFile((folder / "a").string(), bytes, &reason), NewFileResult::WRITTEN);
    EXPECT_EQ(WriteNewFile((folder / "a").string(), {}, &reason), NewFileResult::EXISTS);
    EXPECT_EQ(fs::file_size(folder / "a"), 3u);
    // A link of that name, even one that leads nowhere, is not followed.
    fs::create_symlink(folder / "nowhere", folder / "link");
    EXPECT_EQ(WriteNewFile((folder / "link").string(), bytes, &reason), NewFileResult::EXISTS);
    EXPECT_FALSE(fs::exists(folder / "nowhere"));
    // A folder that is not there: the write fails and says why.
    EXPECT_EQ(WriteNewFile((folder / "sub" / "b").string(), bytes, &reason), NewFileResult::FAILED);
    EXPECT_EQ(reason, "No such file or directory");
    EXPECT_TRUE(RemoveFile((folder / "a").string()));
    EXPECT_FALSE(RemoveFile((folder / "a").string()));
    fs::remove_all(folder);
}

}  // namespace
