#include "tools/png_file.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A new file beside a target path, created exclusively so that no existing file is ever opened,
// with the mode a plain create would give. Removed again unless renamed onto the target.
class TemporaryFile {
public:
    // Creates the file; Stream() is null on failure, with errno set. Its name is short whatever
    // the target's (a name of the longest length allowed must not make it too long).
    explicit TemporaryFile(const std::string& target) {
        const size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        // Another writer's temporary file may have the same name: take the next one, never theirs.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string path =
                folder + ".quorin-frame-" + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".tmp";
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                m_path = path;
                m_stream = fdopen(fd, "wb");
                if (m_stream == nullptr) {
                    const int error = errno;
                    close(fd);
                    errno = error;
                }
                return;
            }
            if (errno != EEXIST) {
                return;
            }
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (m_stream != nullptr) {
            std::fclose(m_stream);
        }
        if (!m_path.empty()) {
            unlink(m_path.c_str());
        }
    }

    FILE* Stream() const { return m_stream; }

    // Completes the file and renames it onto `target`; false with errno set if either fails.
    bool RenameOnto(const std::string& target) {
        FILE* stream = m_stream;
        m_stream = nullptr;
        // Buffered bytes reach the disk only now: a full disk may show itself here first.
        if (std::fclose(stream) != 0 || rename(m_path.c_str(), target.c_str()) != 0) {
            return false;
        }
        m_path.clear();
        return true;
    }

private:
    std::string m_path;
    FILE* m_stream = nullptr;
};

// Whether the file at `path` begins with the eight bytes every PNG file begins with.
bool StartsWithPngSignature(const char* path) {
    constexpr unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    unsigned char start[sizeof SIGNATURE] = {};
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    const size_t got = std::fread(start, 1, sizeof start, file);
    std::fclose(file);
    return got == sizeof start && std::memcmp(start, SIGNATURE, sizeof start) == 0;
}

bool Fail(std::string* failure, const std::string& reason) {
    if (failure != nullptr) {
        *failure = reason;
    }
    return false;
}

}  // namespace

bool WritePngFile(const char* path, const RgbImage& image, std::string* failure) {
    // Renaming onto a device, a pipe or a link would replace it with a file: only a regular file
    // is ever replaced, and only one that holds a PNG image already, never samples or a document
    // named by mistake.
    struct stat existing {};
    if (lstat(path, &existing) == 0) {
        if (!S_ISREG(existing.st_mode)) {
            return Fail(failure, S_ISDIR(existing.st_mode)
                                     ? "it is a directory"
                                     : "it exists and is not a regular file, so it is left alone");
        }
        if (!StartsWithPngSignature(path)) {
            return Fail(failure, "it exists and is not a PNG file, so it is left alone");
        }
    }

    std::vector<uint8_t> bytes;
    bytes.reserve(image.pixels.size() * 3);
    for (const uint32_t rgb : image.pixels) {
        bytes.push_back(static_cast<uint8_t>(rgb >> 16));
        bytes.push_back(static_cast<uint8_t>(rgb >> 8));
        bytes.push_back(static_cast<uint8_t>(rgb));
    }

    TemporaryFile temporary(path);
    if (temporary.Stream() == nullptr) {
        return Fail(failure,
                    std::string("cannot create a temporary file beside it: ") + std::strerror(errno));
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    errno = 0;
    const int written = png_image_write_to_stdio(&png, temporary.Stream(), 0, bytes.data(), 0, nullptr);
    const int writeError = errno;
    const std::string pngMessage = png.message;
    png_image_free(&png);
    if (written == 0) {
        // libpng's own message for a failed write is just "Write Error": the system's reason says more.
        return Fail(failure, writeError != 0 ? std::strerror(writeError) : pngMessage);
    }
    if (!temporary.RenameOnto(path)) {
        return Fail(failure, std::strerror(errno));
    }
    return true;
}

std::optional<RgbImage> ReadPngFile(const char* path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path) == 0) {
        png_image_free(&png);
        return std::nullopt;
    }
    png.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, bytes.data(), 0, nullptr) == 0) {
        png_image_free(&png);
        return std::nullopt;
    }
    RgbImage image{static_cast<int32_t>(png.width), static_cast<int32_t>(png.height), {}};
    image.pixels.reserve(bytes.size() / 3);
    for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
        image.pixels.push_back((uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2]);
    }
    return image;
}
