// Files the program writes when the user saves what the window shows: where they go (the user's
// pictures folder), their names' time stamps, new files that never replace another, and the PNG
// format of a picture. The folder, the names and the writing are each system's own
// (linux/files_posix.cpp, windows/files_win32.cpp); the PNG encoding is the same on both (png.cpp,
// through zlib). Any thread unless a function says otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Data types

// What WriteNewFile did.
enum class NewFileResult {
    WRITTEN,  // the file is new and holds the bytes
    EXISTS,   // something of that name is there already; it was left alone
    FAILED,   // nothing of that name was made (or what was made is gone again)
};

// ---------------------------------------------------------------------------------------------
// Functions

// The folder the user's pictures go to (UTF-8). On Linux the desktop's XDG_PICTURES_DIR, as
// xdg-user-dir reads it: from $XDG_CONFIG_HOME/user-dirs.dirs (~/.config without the variable),
// else from the environment, when it names a folder that exists; else $HOME. On Windows the
// Pictures known folder. Empty when there is none.
std::string PicturesFolder();

// `name` in `folder`, with the system's separator (UTF-8).
std::string PathInFolder(const std::string& folder, const std::string& name);

// The local time now as YYYY-MM-DD-HH-MM-SS, for file names.
std::string LocalTimeStamp();

// Creates the file `path` (UTF-8) and writes `bytes` into it, never opening or replacing anything
// that is there already. On FAILED the reason is in `*reason`.
NewFileResult WriteNewFile(const std::string& path, std::span<const uint8_t> bytes, std::string* reason);

// Removes the file `path` (UTF-8); false when it could not.
bool RemoveFile(const std::string& path);

// A widthPx x heightPx image of row-major 0x00RRGGBB pixels as a PNG file's bytes: 8-bit RGB,
// compressed with zlib. Empty when zlib could not have the memory it needs.
std::vector<uint8_t> EncodePng(const uint32_t* rgbPixels, int32_t widthPx, int32_t heightPx);
