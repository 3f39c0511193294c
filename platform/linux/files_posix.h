// The Linux side of platform/files.h that its tests reach: reading the desktop's user-dirs file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The folder that the text of a user-dirs file (user-dirs.dirs, shell assignments such as
// XDG_PICTURES_DIR="$HOME/Pictures") gives `key`, as xdg-user-dir reads it: the last assignment,
// its value in double quotes, "$HOME" at its start replaced by `home`, backslash escapes undone.
// Nothing when no line assigns `key`, or its value is neither "$HOME..." nor an absolute path.
std::optional<std::string> UserDirFromFile(std::string_view userDirs, std::string_view key,
                                           const std::string& home);
