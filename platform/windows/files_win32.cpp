/*
 * File helpers for Windows whose callers pass and receive UTF-8; paths are widened just before
 * each system call, and system text is narrowed on the way back. WriteNewFile either leaves a
 * complete new file or tries to delete what it began. It fills `reason` through ErrorText only
 * when it returns FAILED, not for EXISTS.
 */
#include <windows.h>
// After windows.h, which it needs; it brings the known folders' ids.
#include <shlobj.h>

#include <algorithm>
#include <cstdio>

#include "platform/files.h"
#include "platform/windows/win32_text.h"

namespace {

// The system's message for `error`, without its line break.
std::string ErrorText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 ? std::wstring(text, length) : L"error " + std::to_wstring(error);
    // FormatMessageW allocated this buffer; on failure `text` is still null, which LocalFree
    // accepts.
    LocalFree(text);
    while (!message.empty() &&
           (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
        message.pop_back();
    }
    return NarrowToUtf8(message);
}

}  // namespace

std::string PicturesFolder() {
    wchar_t* folder = nullptr;
    std::string path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Pictures, 0, nullptr, &folder))) {
        path = NarrowToUtf8(folder);
    }
    // The shell wants this freed even when the call failed; null is fine.
    CoTaskMemFree(folder);
    return path;
}

std::string PathInFolder(const std::string& folder, const std::string& name) {
    return folder.ends_with('\\') || folder.ends_with('/') ? folder + name : folder + "\\" + name;
}

std::string LocalTimeStamp() {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    char stamp[32];
    // Zero-padded, largest unit first, so stamps sort as text; two calls within one second give
    // the same stamp.
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u-%02u-%02u-%02u", local.wYear, local.wMonth, local.wDay,
                  local.wHour, local.wMinute, local.wSecond);
    return stamp;
}

NewFileResult WriteNewFile(const std::string& path, std::span<const uint8_t> bytes, std::string* reason) {
    // CREATE_NEW: fails when anything of that name is there, so nothing is replaced.
    const HANDLE file = CreateFileW(WidenUtf8(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            return NewFileResult::EXISTS;
        }
        *reason = ErrorText(error);
        return NewFileResult::FAILED;
    }
    size_t written = 0;
    DWORD error = 0;
    while (written < bytes.size()) {
        // WriteFile counts in a DWORD, so large data goes in pieces: 2.5 GiB takes writes of 1, 1
        // and 0.5 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - written, 1u << 30));
        DWORD done = 0;
        if (!WriteFile(file, bytes.data() + written, chunk, &done, nullptr)) {
            error = GetLastError();
            break;
        }
        // Success with no progress would otherwise loop forever.
        if (done == 0) {
            error = ERROR_DISK_FULL;
            break;
        }
        written += done;
    }
    // A failed close also fails the write, but an earlier error is kept.
    if (!CloseHandle(file) && error == 0) {
        error = GetLastError();
    }
    if (error != 0) {
        // Must follow CloseHandle: the file was opened without sharing, so deletion would fail
        // while the handle is open.
        DeleteFileW(WidenUtf8(path).c_str());
        *reason = ErrorText(error);
        return NewFileResult::FAILED;
    }
    return NewFileResult::WRITTEN;
}

bool RemoveFile(const std::string& path) {
    return DeleteFileW(WidenUtf8(path).c_str()) != 0;
}
