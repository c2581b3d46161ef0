#include "host/tool/output.h"

#include "host/tool/errors.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tool {

namespace {

// The temporary files being written, for the signal handlers: one slot per
// output in progress (a process writes at most one per conversion it runs
// at once).
constexpr int kLiveSlots = static_cast<int>(kMaxJobs);
std::atomic<char*> g_live[kLiveSlots];
mode_t g_umask = 022;

// The handler sets this before it scans the slots and CreateTemp reads it after open, so a file
// created behind the scan is still removed.
std::atomic<bool> g_dying{false};
std::atomic<unsigned> g_temp_counter{0};

// Slots are taken before their file is created, so the handlers know every
// temporary file that may exist.
int RegisterLive(const std::string& path) {
    char* copy = strdup(path.c_str());
    if (!copy)
        throw std::bad_alloc();
    for (int i = 0; i < kLiveSlots; ++i) {
        char* expected = nullptr;
        // Succeeds only on a null slot, so two threads cannot take the same one.
        if (g_live[i].compare_exchange_strong(expected, copy))
            return i;
    }
    std::free(copy); // more live outputs than slots: not covered by the handlers
    return -1;
}

void UnregisterLive(int slot) {
    if (slot >= 0)
        std::free(g_live[slot].exchange(nullptr));
}

extern "C" void RemoveLiveAndReraise(int sig) {
    g_dying = true;
    for (auto& slot : g_live)
        if (char* path = slot.load())
            unlink(path);
    // The signal stays blocked while its handler runs, so the raised one arrives on return and,
    // with the default action restored, ends the process.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Creates a fresh temporary file beside `target`, registered with the
// handlers before it exists; -1 with errno on failure. `name` (empty on
// entry) holds the file's name from just before the file is created, and
// only then: every allocation happens before, so whoever owns `name` can
// remove the file whatever fails, and never removes a name it did not
// create. std::bad_alloc passes with no file made.
int CreateTemp(const std::string& target, std::string& name, int& slot) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = target + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(g_temp_counter++);
        slot = RegisterLive(candidate);
        name.swap(candidate);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        int saved = errno;
        if (fd >= 0) {
            if (g_dying) // a handler may have passed this slot already
                unlink(name.c_str());
            return fd;
        }
        name.clear();
        UnregisterLive(slot);
        slot = -1;
        if (saved != EEXIST) {
            errno = saved;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// Follows symbolic links to the file they finally name, which need not exist.
std::string FollowLinks(const std::string& path) {
    std::string current = path;
    // The limit ends a cycle of links; the name reached by then is returned.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        // Some file systems report size 0 for a link, hence the 255. The extra byte exposes
        // truncation: a 5-byte link gets 6 bytes of room, and a result of 6 means it did not
        // surely fit.
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = readlink(current.c_str(), &link[0], link.size());
        if (n <= 0 || static_cast<size_t>(n) >= link.size())
            return current;
        link.resize(static_cast<size_t>(n));
        size_t slash = current.rfind('/');
        // A relative link counts from the folder holding it: "a/b" naming "c" becomes "a/c", while
        // "/c" replaces the whole path.
        current = link[0] == '/' || slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
    }
    return current;
}

constexpr size_t kOutputBuffer = 1 << 20;

} // namespace

// A dot before the last slash belongs to a folder: "x.png/out" is Unknown, "x/out.PNG" is Png.
OutputFormat FormatOfPath(const std::string& path) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return OutputFormat::Unknown;
    return FormatOfName(path.substr(dot + 1));
}

OutputFormat FormatOfName(const std::string& name) {
    std::string ext = Lower(name);
    if (ext == "raw")
        return OutputFormat::Raw;
    if (ext == "pam")
        return OutputFormat::Pam;
    if (ext == "ppm")
        return OutputFormat::Ppm;
    if (ext == "pnm")
        return OutputFormat::Pnm;
    if (ext == "png")
        return OutputFormat::Png;
    return OutputFormat::Unknown;
}

const char* ExtensionOf(OutputFormat format) {
    switch (format) {
    case OutputFormat::Raw: return "raw";
    case OutputFormat::Pam: return "pam";
    case OutputFormat::Ppm: return "ppm";
    case OutputFormat::Pnm: return "pnm";
    case OutputFormat::Png: return "png";
    case OutputFormat::Unknown: break;
    }
    return "";
}

bool ParseLayout(const uint8_t* stream, size_t size, StreamLayout& layout, std::string* error) {
    switch (raw_stream::ReadLayout(stream, size, layout)) {
    case raw_stream::LayoutError::None: return true;
    case raw_stream::LayoutError::Short:
        *error = "the stream is shorter than its headers (" + std::to_string(size) + " bytes)";
        return false;
    case raw_stream::LayoutError::Inconsistent: break;
    }
    *error = "the stream's headers are inconsistent";
    return false;
}

void InstallCleanupHandlers() {
    // The mask can only be read by setting it, so it is put back at once. It belongs to the whole
    // process, one reason to call this before other threads create files.
    g_umask = umask(0);
    umask(g_umask);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = RemoveLiveAndReraise;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
}

OutputFile::OutputFile(const std::string& path) : m_path(path) {}

// After a failure m_temp still names the temporary file. It is unlinked before its slot is freed,
// so the handler knows the name as long as the file exists.
OutputFile::~OutputFile() {
    if (m_fd >= 0 && m_mode != Mode::Stdout)
        close(m_fd);
    if (!m_temp.empty())
        unlink(m_temp.c_str());
    UnregisterLive(m_slot);
}

bool OutputFile::Fail(int error_number) {
    m_errno = error_number ? error_number : EIO;
    // A shortage of memory is not the output's fault: it is said as
    // everywhere else in the tool (and the short text needs no allocation).
    if (m_errno == ENOMEM)
        m_error = kOutOfMemory;
    else
        m_error = "cannot write " + m_path + ": " + Reason(m_errno);
    return false;
}

bool OutputFile::Open() {
    m_buffer.reset(new (std::nothrow) uint8_t[kOutputBuffer]);
    if (!m_buffer)
        return Fail(ENOMEM);
    if (m_path == "-") {
        m_mode = Mode::Stdout;
        m_fd = STDOUT_FILENO;
        return true;
    }
    struct stat st;
    // A device, a FIFO or a pipe, however it is named (/dev/stdout,
    // /dev/fd/N): written straight into by the name given, since the names
    // its links lead to ("pipe:[N]") are no paths.
    if (stat(m_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        m_mode = Mode::Direct;
        m_fd = open(m_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        return m_fd >= 0 || Fail(errno);
    }
    m_target = FollowLinks(m_path);
    bool exists = stat(m_target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return Fail(EISDIR);
    // Renaming over a file with other links would part it from them.
    if (exists && st.st_nlink > 1)
        return OpenInPlace();
    int fd = CreateTemp(m_target, m_temp, m_slot);
    if (fd < 0) {
        int saved = errno;
        // A folder we may not write can still hold a file we may.
        if (exists && (saved == EACCES || saved == EPERM) && access(m_target.c_str(), W_OK) == 0)
            return OpenInPlace();
        return Fail(saved);
    }
    m_fd = fd;
    m_mode = Mode::Temp;
    fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~g_umask));
    return true;
}

// Checks permission now but leaves the old content alone, so a decode that fails before the first
// flush does not destroy it.
bool OutputFile::OpenInPlace() {
    if (access(m_target.c_str(), W_OK) != 0)
        return Fail(errno);
    m_mode = Mode::InPlace; // opened, truncating, at the first byte
    return true;
}

bool OutputFile::Flush() {
    // Commit flushes too, so an output without any bytes still truncates the file.
    if (m_mode == Mode::InPlace && m_fd < 0) {
        m_fd = open(m_target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (m_fd < 0)
            return Fail(errno);
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from `done`.
    while (done < m_used) {
        ssize_t n = write(m_fd, m_buffer.get() + done, m_used - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    m_used = 0;
    return true;
}

// Flushes only when fewer than `least` bytes are free: with 3 free and `least` 4, the buffer is
// written out first.
uint8_t* OutputFile::Space(size_t& room, size_t least) {
    if (kOutputBuffer - m_used < least && !Flush()) {
        room = 0;
        return nullptr;
    }
    room = kOutputBuffer - m_used;
    return m_buffer.get() + m_used;
}

// `size` must not exceed the room Space gave. Bytes may stay buffered, so a write error can
// surface only in a later call or in Commit.
bool OutputFile::Advance(size_t size) {
    m_used += size;
    return m_used < kOutputBuffer || Flush();
}

bool OutputFile::Write(const uint8_t* data, size_t size) {
    if (!m_error.empty())
        return false;
    while (size > 0) {
        size_t room;
        uint8_t* into = Space(room);
        if (!into)
            return false;
        size_t take = std::min(room, size);
        std::memcpy(into, data, take);
        data += take;
        size -= take;
        if (!Advance(take))
            return false;
    }
    return true;
}

bool OutputFile::Commit() {
    if (!m_error.empty() || !Flush())
        return false;
    if (m_mode == Mode::Stdout)
        return true;
    int fd = m_fd;
    // Given up before close, so the destructor does not close the number again, even when close
    // fails.
    m_fd = -1;
    // close can report a delayed write error; checking it before the rename keeps the old target
    // in that case.
    if (close(fd) != 0)
        return Fail(errno);
    if (m_mode == Mode::Temp) {
        if (std::rename(m_temp.c_str(), m_target.c_str()) != 0)
            return Fail(errno);
        // The temporary name is gone now; clearing it keeps the destructor from unlinking it.
        m_temp.clear();
        UnregisterLive(m_slot);
        m_slot = -1;
    }
    return true;
}

// Hands out the output buffer itself, so the stream is not copied on its way. m_last lets Commit
// find the header bytes again.
uint8_t* RawSink::Room(size_t want, size_t& room) {
    uint8_t* into = m_out.Space(room);
    if (!into) { // a failed flush: Commit of nothing reports it
        // Room must offer at least one byte even now. What lands here is dropped, and thread_local
        // keeps parallel outputs apart.
        static thread_local uint8_t spare[4096];
        room = sizeof spare;
        m_last = spare;
        return spare;
    }
    room = std::min(room, want);
    m_last = into;
    return into;
}

bool RawSink::Commit(size_t size) {
    // The headers may arrive in pieces: with 50 bytes seen, a piece of 100 adds the missing 26.
    if (m_seen < kHeadersSize)
        std::memcpy(m_headers + m_seen, m_last, std::min<size_t>(size, kHeadersSize - m_seen));
    m_seen += size;
    return m_out.error().empty() && m_out.Advance(size);
}

bool RawSink::Layout(uint64_t stream_size, StreamLayout& layout) const {
    if (m_seen < kHeadersSize || raw_stream::ReadLayout(m_headers, kHeadersSize, layout) != raw_stream::LayoutError::None)
        return false;
    layout.CountRows(stream_size);
    return true;
}

PixelSink::PixelSink() = default;

uint8_t* PixelSink::Room(size_t want, size_t& room) {
    if (!m_block)
        m_block.reset(new uint8_t[kBlock]);
    // New bytes go right behind the carried ones, so a split pixel becomes contiguous.
    room = std::min(kBlock - m_carry, std::max<size_t>(want, 1));
    return m_block.get() + m_carry;
}

bool PixelSink::Commit(size_t size) {
    const uint8_t* p = m_block.get();
    size_t n = m_carry + size;
    uint64_t offset = m_seen - m_carry; // the stream offset of p[0]
    m_seen += size;
    m_carry = 0;
    if (offset < kHeadersSize) {
        size_t take = std::min<size_t>(n, kHeadersSize - offset);
        std::memcpy(m_headers + offset, p, take);
        p += take;
        n -= take;
        if (offset + take < kHeadersSize)
            return true;
        if (!ParseLayout(m_headers, kHeadersSize, m_layout, &m_header_error)) {
            m_bad_headers = true;
            return false;
        }
        m_have_layout = true;
        m_pixel_bytes = m_layout.pixel_bytes();
        if (!Start())
            return false;
    }
    uint64_t wanted = m_pixel_bytes - m_passed;
    size_t whole = n & ~size_t(3);
    size_t pass = static_cast<size_t>(std::min<uint64_t>(whole, wanted));
    if (pass && !Pixels(p, pass))
        return false;
    m_passed += pass;
    if (pass == whole && m_passed < m_pixel_bytes) {
        m_carry = n - whole;
        std::memmove(m_block.get(), p + whole, m_carry);
    }
    return true;
}

bool PixelSink::Finish(std::string* error) {
    if (m_bad_headers) {
        *error = m_header_error;
        return false;
    }
    if (!m_have_layout) {
        *error = "the stream is shorter than its headers (" + std::to_string(m_seen) + " bytes)";
        return false;
    }
    m_layout.CountRows(kHeadersSize + m_passed + m_carry);
    if (m_carry) { // a partial pixel: its missing bytes are zero
        uint8_t pixel[4] = {0, 0, 0, 0};
        std::memcpy(pixel, m_block.get(), m_carry);
        if (!Pixels(pixel, 4))
            return true;
        m_passed += 4;
        m_carry = 0;
    }
    if (m_passed < m_pixel_bytes)
        Missing(static_cast<size_t>(m_pixel_bytes - m_passed));
    return true;
}

namespace {

bool WriteHeader(OutputFile& out, const char* header, int size) {
    return size > 0 && out.Write(reinterpret_cast<const uint8_t*>(header), static_cast<size_t>(size));
}

// Converts whole BGRA pixels into the output, `Bytes` bytes per pixel
// through `put(from, into)`.
template <size_t Bytes, class Put>
bool WriteConverted(OutputFile& out, const uint8_t* data, size_t size, Put put) {
    while (size > 0) {
        size_t room;
        uint8_t* into = out.Space(room, Bytes);
        if (!into)
            return false;
        const size_t pixels = std::min(room / Bytes, size / 4);
        for (size_t i = 0; i < pixels; ++i)
            put(data + 4 * i, into + Bytes * i);
        data += 4 * pixels;
        size -= 4 * pixels;
        if (!out.Advance(Bytes * pixels))
            return false;
    }
    return true;
}

} // namespace

bool WritePamHeader(OutputFile& out, int32_t width, int32_t height) {
    char header[128];
    return WriteHeader(out, header,
                       std::snprintf(header, sizeof header,
                                     "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                                     width, height));
}

bool WritePpmHeader(OutputFile& out, int32_t width, int32_t height) {
    char header[64];
    return WriteHeader(out, header, std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", width, height));
}

bool WriteRgba(OutputFile& out, const uint8_t* bgra, size_t size) {
    // BGRA to RGBA: swap the first and third byte of every pixel.
    return WriteConverted<4>(out, bgra, size, [](const uint8_t* from, uint8_t* into) {
        uint32_t v;
        std::memcpy(&v, from, 4);
        v = (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16;
        std::memcpy(into, &v, 4);
    });
}

bool WriteRgb(OutputFile& out, const uint8_t* bgra, size_t size) {
    return WriteConverted<3>(out, bgra, size, [](const uint8_t* from, uint8_t* into) {
        into[0] = from[2];
        into[1] = from[1];
        into[2] = from[0];
    });
}

bool WriteZeros(OutputFile& out, size_t size) {
    while (size > 0) {
        size_t room;
        uint8_t* into = out.Space(room);
        if (!into)
            return false;
        size_t take = std::min(room, size);
        std::memset(into, 0, take);
        size -= take;
        if (!out.Advance(take))
            return false;
    }
    return true;
}

bool PamSink::Start() { return WritePamHeader(m_out, layout().width, layout().height); }

bool PamSink::Pixels(const uint8_t* data, size_t size) { return WriteRgba(m_out, data, size); }

bool PamSink::Missing(size_t size) { return WriteZeros(m_out, size); }

} // namespace tool
