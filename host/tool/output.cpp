#include "host/tool/output.h"

#include "host/tool/png_encode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tool {

namespace {

constexpr size_t kHeadersSize = 40 + 36;

int32_t GetLE32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A file created beside its final name and renamed over it on Commit; removed
// if never committed.
class AtomicFile {
public:
    explicit AtomicFile(const std::string& path) : m_path(path) {}
    ~AtomicFile() {
        if (m_file)
            std::fclose(m_file);
        if (!m_temp.empty())
            unlink(m_temp.c_str());
    }

    bool Open(std::string* error) {
        std::vector<char> name(m_path.begin(), m_path.end());
        const char suffix[] = ".tmp-XXXXXX";
        name.insert(name.end(), suffix, suffix + sizeof suffix);
        int fd = mkstemp(name.data());
        if (fd < 0) {
            *error = "cannot write " + m_path + ": " + std::strerror(errno);
            return false;
        }
        m_temp = name.data();
        m_file = fdopen(fd, "wb");
        if (!m_file) {
            close(fd);
            *error = "cannot write " + m_path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    FILE* get() { return m_file; }

    bool Commit(std::string* error) {
        bool ok = std::fflush(m_file) == 0 && !std::ferror(m_file);
        int saved = errno;
        ok = std::fclose(m_file) == 0 && ok;
        m_file = nullptr;
        if (!ok) {
            *error = "cannot write " + m_path + ": " + std::strerror(saved ? saved : EIO);
            return false;
        }
        // mkstemp creates the file 0600; give it the usual permissions.
        static const mode_t mask = [] {
            mode_t m = umask(0);
            umask(m);
            return m;
        }();
        chmod(m_temp.c_str(), 0666 & ~mask);
        if (std::rename(m_temp.c_str(), m_path.c_str()) != 0) {
            *error = "cannot write " + m_path + ": " + std::strerror(errno);
            return false;
        }
        m_temp.clear();
        return true;
    }

private:
    std::string m_path;
    std::string m_temp;
    FILE* m_file = nullptr;
};

// Row y of the image as BGRA: from the stream where present, else the
// caller's zero row (transparent black). A partial last row is completed
// with zeros in `scratch`.
const uint8_t* RowAt(const uint8_t* pixels, size_t pixel_bytes, const StreamLayout& layout, size_t y,
                     std::vector<uint8_t>& scratch) {
    size_t row_bytes = static_cast<size_t>(layout.bytes_per_row);
    size_t start = y * row_bytes;
    if (start + row_bytes <= pixel_bytes)
        return pixels + start;
    std::fill(scratch.begin(), scratch.end(), 0);
    if (start < pixel_bytes)
        std::memcpy(scratch.data(), pixels + start, pixel_bytes - start);
    return scratch.data();
}

bool WritePam(FILE* file, const uint8_t* pixels, size_t pixel_bytes, const StreamLayout& layout) {
    if (std::fprintf(file, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", layout.width,
                     layout.height) < 0)
        return false;
    size_t row_bytes = static_cast<size_t>(layout.bytes_per_row);
    std::vector<uint8_t> scratch(row_bytes), rgba(row_bytes);
    for (size_t y = 0; y < static_cast<size_t>(layout.height); ++y) {
        const uint8_t* row = RowAt(pixels, pixel_bytes, layout, y, scratch);
        for (size_t i = 0; i < row_bytes; i += 4) {
            rgba[i] = row[i + 2];
            rgba[i + 1] = row[i + 1];
            rgba[i + 2] = row[i];
            rgba[i + 3] = row[i + 3];
        }
        if (std::fwrite(rgba.data(), 1, row_bytes, file) != row_bytes)
            return false;
    }
    return true;
}

bool WriteToFile(const uint8_t* data, size_t size, void* context) {
    return std::fwrite(data, 1, size, static_cast<FILE*>(context)) == size;
}

} // namespace

OutputFormat FormatOfPath(const std::string& path) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return OutputFormat::Unknown;
    std::string ext = Lower(path.substr(dot + 1));
    if (ext == "raw")
        return OutputFormat::Raw;
    if (ext == "pam")
        return OutputFormat::Pam;
    if (ext == "png")
        return OutputFormat::Png;
    return OutputFormat::Unknown;
}

const char* ExtensionOf(OutputFormat format) {
    switch (format) {
    case OutputFormat::Raw: return "raw";
    case OutputFormat::Pam: return "pam";
    case OutputFormat::Png: return "png";
    case OutputFormat::Unknown: break;
    }
    return "";
}

bool ParseLayout(const uint8_t* stream, size_t size, StreamLayout& layout, std::string* error) {
    if (size < kHeadersSize) {
        *error = "the stream is shorter than its headers (" + std::to_string(size) + " bytes)";
        return false;
    }
    int64_t left = GetLE32(stream + 12), top = GetLE32(stream + 16);
    int64_t right = GetLE32(stream + 20), bottom = GetLE32(stream + 24);
    int64_t width = right - left + 1, height = bottom - top + 1;
    int32_t bytes_per_row = GetLE32(stream + 32);
    if (GetLE32(stream) != 40 || GetLE32(stream + 40) != 36 || width <= 0 || height <= 0 ||
        width > INT32_MAX / 4 || bytes_per_row != width * 4) {
        *error = "the stream's headers are inconsistent";
        return false;
    }
    layout.width = static_cast<int32_t>(width);
    layout.height = static_cast<int32_t>(height);
    layout.bytes_per_row = bytes_per_row;
    layout.color_space = GetLE32(stream + 36);
    size_t pixel_bytes = size - kHeadersSize;
    layout.rows_present = std::min<size_t>(pixel_bytes / static_cast<size_t>(bytes_per_row), static_cast<size_t>(height));
    layout.missing_rows = static_cast<size_t>(height) - layout.rows_present;
    return true;
}

bool WriteOutput(const std::string& path, OutputFormat format, const uint8_t* stream, size_t size,
                 const StreamLayout& layout, std::string* error) {
    if (format == OutputFormat::Unknown) {
        *error = "unknown output format: " + path;
        return false;
    }
    AtomicFile file(path);
    if (!file.Open(error))
        return false;
    bool ok = true;
    if (format == OutputFormat::Raw) {
        ok = size == 0 || std::fwrite(stream, 1, size, file.get()) == size;
    } else {
        size_t announced = static_cast<size_t>(layout.bytes_per_row) * static_cast<size_t>(layout.height);
        size_t pixel_bytes = std::min(size - kHeadersSize, announced);
        const uint8_t* pixels = stream + kHeadersSize;
        if (format == OutputFormat::Pam) {
            ok = WritePam(file.get(), pixels, pixel_bytes, layout);
        } else {
            PixelImage image;
            image.pixels = pixels;
            image.present_bytes = pixel_bytes;
            image.width = layout.width;
            image.height = layout.height;
            errno = 0;
            ok = EncodePng(image, WriteToFile, file.get(), error);
            if (!ok && !error->empty())
                return false;
        }
    }
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(errno ? errno : EIO);
        return false;
    }
    return file.Commit(error);
}

} // namespace tool
