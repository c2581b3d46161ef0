// Writing a decoded raw bitmap stream out: exactly as handed out (.raw), or
// as a netpbm PAM (RGB_ALPHA), netpbm PPM (P6, opaque pictures only) or PNG
// image. A file is written under a short temporary name beside its target
// and renamed over it on success; a file that must keep its inode is made
// whole elsewhere first and only then copied into place. So a failure, a
// full disk, or a SIGINT or SIGTERM, never leaves a half-written output or a
// temporary file behind.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/process/signals.h"
#include "host/registry/translate.h"
#include "raw_stream.h"

namespace tool {

enum class OutputFormat { Raw, Pam, Ppm, Pnm, Png, Unknown };

// The format chosen by the file name's extension (case-insensitive).
OutputFormat FormatOfPath(const std::string& path);
// The format named "raw", "pam", "ppm", "pnm" or "png" (case-insensitive).
OutputFormat FormatOfName(const std::string& name);
const char* ExtensionOf(OutputFormat format);

constexpr size_t kHeadersSize = raw_stream::kHeadersBytes;

// What the two headers at the start of a stream announce.
using StreamLayout = raw_stream::Layout;

// The layout of a stream of `size` bytes, its rows counted; false (with the
// tool's text for it in `error`) when the stream is too short or its
// headers are inconsistent.
bool ParseLayout(const uint8_t* stream, size_t size, StreamLayout& layout, std::string* error);

// Reads the process's umask, which new outputs are made with. Call once,
// early, before any thread starts (reading it sets it for a moment).
void RememberUmask();

// The last step of an in-place rewrite: reserves `size` bytes for `out`,
// then, with SIGINT, SIGTERM and SIGHUP held off until it is done, copies
// the first `size` bytes of `staging` over it from offset 0 and cuts it to
// `size`. 0, or the errno of the failure; a failure to reserve leaves `out`
// as it was. Needs no memory.
int WriteStagedInPlace(int staging, int out, uint64_t size);

// Performs WriteStagedInPlace somewhere: in this process, or (in a worker)
// in the tool's own process, which no timeout ends.
using InPlaceWriter = int (*)(void* context, int staging, int out, uint64_t size);

// One output: "-" is standard output; an existing device or pipe is written
// directly; any other path is replaced when Commit succeeds. With -o OUT, a
// symbolic link is followed (its target is replaced). An output of a batch
// (`base` is its folder, the path below it `path` minus "base/") never
// leads outside `base`: its folders are entered without following links
// (made when `make_folders`), and a link at its name is replaced, not
// followed. An existing file keeps its permission bits and, where the
// process may, its owner. A file with other hard links, in a folder that
// may not be written, or when set_in_place asks, keeps its inode: the
// output is made whole in a staging file, and Commit writes it into OUT.
class OutputFile {
public:
    explicit OutputFile(const std::string& path, const std::string& base = std::string(), bool make_folders = false);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Rewrite an existing OUT in place (its inode kept) even when it could be replaced.
    void set_in_place(bool in_place) { m_in_place = in_place; }
    // Whether something is at OUT's name that --no-clobber keeps: a regular
    // file, or a symbolic link (even one that leads nowhere). Makes nothing.
    bool Exists() const;
    // False (with error()) when the output cannot be written.
    bool Open();
    // Buffered writing; Space hands out room in the buffer (at least
    // `least` bytes, which must not exceed the buffer) that Advance then commits; null when a
    // flush failed.
    bool Write(const uint8_t* data, size_t size);
    uint8_t* Space(size_t& room, size_t least = 1);
    bool Advance(size_t size);
    // Puts the output in place; an in-place rewrite's last step goes
    // through `writer` (null: WriteStagedInPlace in this process).
    bool Commit(InPlaceWriter writer = nullptr, void* context = nullptr);

    // "cannot write OUT: reason", or "out of memory" (errno_value() ENOMEM)
    // when memory ran out. Open may also let std::bad_alloc pass; no
    // temporary file outlives the object either way.
    const std::string& error() const { return m_error; }
    int errno_value() const { return m_errno; }
    // The temporary file being written (empty when OUT is written directly
    // or staged in a file without a name).
    const std::string& temp_path() const { return m_temp; }
    // True when OUT names a device or pipe (standard output included).
    bool is_stream() const { return m_mode == Mode::Stdout || m_mode == Mode::Direct; }

private:
    enum class Mode { Stdout, Direct, Temp, Staged };
    bool Fail(int error_number);
    bool Flush();
    // Opens OUT's folder into m_dir and sets m_name; false with errno.
    bool Locate(bool make_folders);
    int EnterFolders(bool make_folders, std::string* folder) const;
    bool OpenInPlace();
    bool OpenTemp(bool exists, const struct stat& st);

    std::string m_path; // as given
    std::string m_base; // a batch's folder (empty: -o OUT)
    bool m_make_folders = false;
    bool m_in_place = false;
    int m_dir = -1;      // OUT's folder
    std::string m_name;  // OUT's name in it
    std::string m_temp;  // the temporary file's path, for the tool's process
    char m_temp_name[kTempNameSize] = {}; // its name in m_dir
    Mode m_mode = Mode::Temp;
    int m_fd = -1;  // what is written: OUT, the temporary file or the staging file
    int m_out = -1; // OUT itself, when staged
    int m_slot = -1; // in the table of live temporary files
    std::unique_ptr<uint8_t[]> m_buffer;
    size_t m_used = 0;
    uint64_t m_written = 0;
    std::string m_error;
    int m_errno = 0;
};

// Writes the stream's bytes as they come (.raw), keeping a copy of the
// headers for Layout.
class RawSink : public host::StreamSink {
public:
    explicit RawSink(OutputFile& out) : m_out(out) {}
    uint8_t* Room(size_t want, size_t& room) override;
    bool Commit(size_t size) override;
    // The layout of the stream as written; false when its headers are short or inconsistent.
    bool Layout(uint64_t stream_size, StreamLayout& layout) const;

private:
    OutputFile& m_out;
    uint8_t* m_last = nullptr;
    uint64_t m_seen = 0;
    uint8_t m_headers[kHeadersSize];
};

// Reads the layout from the headers as the stream comes, passing the pixel
// bytes on in whole pixels. Bytes beyond what the headers announce are
// passed over; Finish tells whether the headers were sound.
class PixelSink : public host::StreamSink {
public:
    PixelSink();
    uint8_t* Room(size_t want, size_t& room) override;
    bool Commit(size_t size) override;
    // After draining: false (with `error`) when the stream's headers are short or inconsistent.
    bool Finish(std::string* error);
    const StreamLayout& layout() const { return m_layout; }

protected:
    // The next whole pixels, in stream order; false stops the draining.
    virtual bool Pixels(const uint8_t* data, size_t size) = 0;
    // The pixels the stream lacks, as `size` zero bytes, at the end.
    virtual bool Missing(size_t size) = 0;
    // Called once the layout is known, before any pixel.
    virtual bool Start() { return true; }

private:
    static constexpr size_t kBlock = 1 << 20;
    std::unique_ptr<uint8_t[]> m_block;
    uint8_t m_headers[kHeadersSize];
    size_t m_carry = 0; // bytes of an incomplete pixel (or of the headers) at the block's front
    uint64_t m_seen = 0; // stream bytes committed
    uint64_t m_pixel_bytes = 0; // the pixel bytes the headers announce
    uint64_t m_passed = 0; // pixel bytes passed on
    bool m_have_layout = false;
    bool m_bad_headers = false;
    std::string m_header_error;
    StreamLayout m_layout;
};

// The netpbm writers' pieces, on BGRA pixels: a PAM (RGB_ALPHA) or PPM (P6,
// maxval 255) header, the pixels as RGBA or as RGB (alpha dropped), and
// `size` zero bytes. False when the output failed (its error() says why).
bool WritePamHeader(OutputFile& out, int32_t width, int32_t height);
bool WritePpmHeader(OutputFile& out, int32_t width, int32_t height);
bool WriteRgba(OutputFile& out, const uint8_t* bgra, size_t size);
bool WriteRgb(OutputFile& out, const uint8_t* bgra, size_t size);
bool WriteZeros(OutputFile& out, size_t size);

// Writes the stream as a PAM (RGB_ALPHA), missing rows transparent black.
class PamSink : public PixelSink {
public:
    explicit PamSink(OutputFile& out) : m_out(out) {}

protected:
    bool Start() override;
    bool Pixels(const uint8_t* data, size_t size) override;
    bool Missing(size_t size) override;

private:
    OutputFile& m_out;
};

// Only reads the layout (identify).
class LayoutSink : public PixelSink {
protected:
    bool Pixels(const uint8_t*, size_t) override { return true; }
    bool Missing(size_t) override { return true; }
};

} // namespace tool
