/*
 * Picks the folder for the user's pictures and creates files in a way that never replaces an
 * existing one. The folder search reads the user-dirs text, passes it line by line to
 * AssignedValue, and takes the result only if it is a folder on disk; the environment and then the
 * home folder follow. Writing keeps a taken name apart from a failure, so a caller can tell when
 * another name would help. No state is kept between calls.
 */
#include "platform/linux/files_posix.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/files.h"

namespace {

bool IsFolder(const std::string& path) {
    struct stat status {};
    return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The user's home folder: $HOME, or the password database's when it is unset.
std::string HomeFolder() {
    // An empty HOME counts as unset, so the password database is asked then too.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return home;
    }
    const passwd* user = getpwuid(getuid());
    return user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "";
}

// The value of one user-dirs line `line` if it assigns `key`: the quoted text with its escapes
// undone and $HOME at its start expanded.
std::optional<std::string> AssignedValue(std::string_view line, std::string_view key,
                                         const std::string& home) {
    const auto skipBlanks = [&line] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
    };
    skipBlanks();
    if (!line.starts_with(key)) {
        return std::nullopt;
    }
    line.remove_prefix(key.size());
    skipBlanks();
    // Also turns away a longer name that merely begins with `key`: for XDG_PICTURES_DIR, the line
    // XDG_PICTURES_DIR_OLD="/x" has '_' here instead of '='.
    if (!line.starts_with('=')) {
        return std::nullopt;
    }
    line.remove_prefix(1);
    skipBlanks();
    if (!line.starts_with('"')) {
        return std::nullopt;
    }
    line.remove_prefix(1);
    std::string value;
    if (line.starts_with("$HOME")) {
        // Only the five characters of $HOME go; the loop below appends the rest. With home
        // /home/u, "$HOME/Pictures" becomes /home/u/Pictures.
        line.remove_prefix(5);
        value = home;
    } else if (!line.starts_with('/')) {
        return std::nullopt;
    }
    while (!line.empty() && line.front() != '"') {
        // Dropping the backslash first makes the next character plain text, so an escaped quote
        // does not end the value: a\"b gives a"b.
        if (line.front() == '\\' && line.size() > 1) {
            line.remove_prefix(1);
        }
        value.push_back(line.front());
        line.remove_prefix(1);
    }
    if (line.empty()) {
        return std::nullopt;  // no closing quote
    }
    return value;
}

}  // namespace

std::optional<std::string> UserDirFromFile(std::string_view userDirs, std::string_view key,
                                           const std::string& home) {
    std::optional<std::string> folder;
    while (!userDirs.empty()) {
        const size_t end = userDirs.find('\n');
        // A later valid assignment replaces an earlier one, while a malformed line leaves the
        // earlier value standing.
        if (std::optional<std::string> value = AssignedValue(userDirs.substr(0, end), key, home)) {
            folder = std::move(value);
        }
        userDirs.remove_prefix(end == std::string_view::npos ? userDirs.size() : end + 1);
    }
    return folder;
}

std::string PicturesFolder() {
    const std::string home = HomeFolder();
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored. If the file cannot be opened, the text stays empty
    // and the search moves on to the environment.
    const std::string configFolder =
        configHome != nullptr && configHome[0] == '/' ? std::string(configHome) : home + "/.config";
    std::ifstream file(configFolder + "/user-dirs.dirs");
    std::ostringstream text;
    text << file.rdbuf();
    if (const std::optional<std::string> folder = UserDirFromFile(text.str(), "XDG_PICTURES_DIR", home);
        folder && IsFolder(*folder)) {
        return *folder;
    }
    if (const char* folder = std::getenv("XDG_PICTURES_DIR"); folder != nullptr && IsFolder(folder)) {
        return folder;
    }
    return home;
}

std::string PathInFolder(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// Calls within the same second give the same stamp, so it does not make a name unique by itself;
// WriteNewFile reports such a clash as EXISTS. The text takes 19 characters and a terminator.
std::string LocalTimeStamp() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
    return stamp;
}

NewFileResult WriteNewFile(const std::string& path, std::span<const uint8_t> bytes, std::string* reason) {
    // O_EXCL: a file, a link or anything else of that name fails the open, so nothing is replaced.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) {
            return NewFileResult::EXISTS;
        }
        *reason = std::strerror(errno);
        return NewFileResult::FAILED;
    }
    size_t written = 0;
    int error = 0;
    // write() may take only part of the bytes, so each round goes on from `written`. Empty input
    // skips the loop and leaves an empty file.
    while (written < bytes.size()) {
        const ssize_t result = write(fd, bytes.data() + written, bytes.size() - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            // A result of 0 sets no errno; treating it as a full disk keeps the loop from spinning
            // for ever.
            error = result < 0 ? errno : ENOSPC;
            break;
        }
        written += static_cast<size_t>(result);
    }
    // A full disk or a lost network folder may show itself only at the close.
    if (close(fd) != 0 && error == 0) {
        // Reached only when the writes went well, so an earlier error keeps its own reason.
        error = errno;
    }
    if (error != 0) {
        // The exclusive open proved that this call created the file, so removing the partial one
        // costs the user nothing older.
        unlink(path.c_str());
        *reason = std::strerror(error);
        return NewFileResult::FAILED;
    }
    return NewFileResult::WRITTEN;
}

bool RemoveFile(const std::string& path) {
    return unlink(path.c_str()) == 0;
}
