#include "host/output/output_file.h"

#include "host/process/signals.h"
#include "host/process/status.h"
#include "host/text/names.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tool {

namespace {

mode_t g_umask = 022;
std::atomic<unsigned> g_temp_counter{0};

// A fresh name ".ct-XXXXXX" (short, so that beside any name the file
// system takes there is room for it), from the kernel's randomness or,
// without it, from the process and a counter.
void TempName(char (&name)[kTempNameSize]) {
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t bits[6];
    if (getrandom(bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        uint64_t v = (static_cast<uint64_t>(getpid()) << 20) ^ g_temp_counter++ ^
                     static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (auto& b : bits) {
            b = static_cast<uint8_t>(v);
            v = v * 6364136223846793005u + 1442695040888963407u;
            b ^= static_cast<uint8_t>(v >> 56);
        }
    }
    std::memcpy(name, ".ct-", 4);
    for (size_t i = 0; i < sizeof bits; ++i)
        name[4 + i] = kDigits[bits[i] % (sizeof kDigits - 1)];
    name[4 + sizeof bits] = '\0';
}

// Creates a fresh temporary file in folder `dir`, registered with the
// handlers (and shown to `announce(candidate)`) before it exists; -1 with
// errno on failure. `name` holds the file's name from just before the file
// is created, and only then (empty otherwise), so whoever owns `name` can
// remove the file whatever fails, and never removes a name it did not
// create. A name found taken is unsaid before the next is tried.
template <class Announce>
int CreateTemp(int dir, char (&name)[kTempNameSize], int& slot, Announce announce) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        char candidate[kTempNameSize];
        TempName(candidate);
        announce(candidate);
        slot = RegisterTemp(dir, candidate);
        std::memcpy(name, candidate, kTempNameSize);
        int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        int saved = errno;
        if (fd >= 0) {
            if (Ending()) // the handler may have passed this slot already
                unlinkat(dir, name, 0);
            return fd;
        }
        name[0] = '\0';
        UnregisterTemp(slot);
        slot = -1;
        announce(nullptr);
        if (saved != EEXIST) {
            errno = saved;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// A file without a name to make an in-place rewrite's output in: in OUT's
// folder `dir` where one can be made, else in $TMPDIR or /tmp, else in
// memory. Nothing of it outlives its descriptor. -1 with errno on failure.
int CreateStaging(int dir) {
    int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const char* tmpdir = getenv("TMPDIR");
    if (fd < 0 && tmpdir && *tmpdir)
        fd = open(tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        fd = memfd_create("corvinel-translate staging", MFD_CLOEXEC);
    return fd;
}

// Copies `size` bytes from the start of `from` over the start of `to`;
// 0 or an errno. Needs no memory beyond its stack.
int CopyFromStart(int from, int to, uint64_t size) {
    loff_t in = 0, out = 0;
    while (static_cast<uint64_t>(in) < size) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(size - in, 1 << 30));
        ssize_t n = copy_file_range(from, &in, to, &out, part, 0);
        if (n > 0)
            continue;
        if (n == 0)
            return EIO; // the staging file is shorter than it was written
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return errno;
        break; // not between these files: by reading and writing
    }
    uint8_t buffer[1 << 16];
    while (static_cast<uint64_t>(in) < size) {
        ssize_t n = pread(from, buffer, static_cast<size_t>(std::min<uint64_t>(size - in, sizeof buffer)), in);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? EIO : errno;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(to, buffer + done, static_cast<size_t>(n - done), out);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w == 0 ? EIO : errno;
            done += w;
            out += w;
        }
        in += n;
    }
    return 0;
}

// Follows symbolic links to the file they finally name, which need not exist.
std::string FollowLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = readlink(current.c_str(), &link[0], link.size());
        if (n <= 0 || static_cast<size_t>(n) >= link.size())
            return current;
        link.resize(static_cast<size_t>(n));
        size_t slash = current.rfind('/');
        current = link[0] == '/' || slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
    }
    return current;
}

constexpr size_t kOutputBuffer = 1 << 20;

} // namespace

bool NamesStream(const std::string& path) {
    struct stat st;
    const int found = path == "-" ? fstat(STDOUT_FILENO, &st) : stat(path.c_str(), &st);
    return found == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

void RememberUmask() {
    g_umask = umask(0);
    umask(g_umask);
}

int WriteStagedInPlace(int staging, int out, uint64_t size) {
    struct stat st;
    if (fstat(out, &st) != 0)
        return errno;
    const off_t old = st.st_size;
    // The space first: past this point only a failing device can stop the copy.
    if (size > 0 && fallocate(out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
        int e = errno;
        if (e != EOPNOTSUPP && e != ENOSYS) {
            if (ftruncate(out, old) != 0) { // gives back what was reserved beyond the end
            }
            return e;
        }
        if (size > static_cast<uint64_t>(old)) {
            e = posix_fallocate(out, old, static_cast<off_t>(size) - old);
            if (e != 0) {
                if (ftruncate(out, old) != 0) {
                }
                return e;
            }
        }
    }
    EndingSignalsHeld held; // a signal held off takes effect once OUT is whole
    int result = CopyFromStart(staging, out, size);
    if (result == 0 && ftruncate(out, static_cast<off_t>(size)) != 0)
        result = errno;
    return result;
}

OutputFile::OutputFile(const std::string& path, const std::string& base, bool make_folders)
    : m_path(path), m_base(base), m_make_folders(make_folders) {}

OutputFile::~OutputFile() {
    if (m_fd >= 0 && m_mode != Mode::Stdout)
        close(m_fd);
    if (m_out >= 0)
        close(m_out);
    if (m_temp_name[0])
        unlinkat(m_dir, m_temp_name, 0);
    UnregisterTemp(m_slot);
    if (m_dir >= 0)
        close(m_dir);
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

// A batch's folder for OUT: `base` (which the user named, so a link there
// is followed), then each folder of the path below it entered without
// following a link (made when missing and `make_folders`). The folder's
// descriptor, or -1 with errno; `folder` (when given) gets its path.
int OutputFile::EnterFolders(bool make_folders, std::string* folder) const {
    int dir = open(m_base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder)
        *folder = m_base;
    const std::string below = m_path.substr(std::min(m_path.size(), m_base.size() + 1));
    size_t slash;
    for (size_t start = 0; dir >= 0 && (slash = below.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string part = below.substr(start, slash - start);
        if (part.empty() || part == ".")
            continue;
        int next = -1;
        if (part == "..") // never above the batch's folder
            errno = EACCES;
        else
            next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && make_folders && (mkdirat(dir, part.c_str(), 0777) == 0 || errno == EEXIST))
            next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (next < 0 && errno == ENOTDIR && fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            errno = ELOOP; // a link in the way: never followed
        const int saved = errno;
        close(dir);
        errno = saved;
        dir = next;
        if (folder)
            *folder += "/" + part;
    }
    return dir;
}

bool OutputFile::Exists() const {
    struct stat st;
    if (m_path == "-")
        return false;
    if (m_base.empty()) // -o OUT: the file it leads to, or a link that leads nowhere
        return stat(m_path.c_str(), &st) == 0 ? S_ISREG(st.st_mode)
                                               : lstat(m_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    const int dir = EnterFolders(false, nullptr);
    if (dir < 0)
        return false;
    const size_t slash = m_path.rfind('/');
    const bool found = fstatat(dir, m_path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
    close(dir);
    return found;
}

bool OutputFile::Locate(bool make_folders) {
    std::string folder;
    if (m_base.empty()) {
        const std::string target = FollowLinks(m_path);
        const size_t slash = target.rfind('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
        m_name = target.substr(slash == std::string::npos ? 0 : slash + 1);
        m_dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        m_dir = EnterFolders(make_folders, &folder);
        m_name = m_path.substr(m_path.rfind('/') + 1);
    }
    if (m_dir < 0)
        return false;
    if (m_name.empty() || m_name == "." || m_name == "..") {
        errno = EISDIR;
        return false;
    }
    // The path the tool's process removes should this process die: only
    // ever the temporary name made here.
    m_temp = folder + "/";
    return true;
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
    if (m_base.empty() && NamesStream(m_path)) {
        m_mode = Mode::Direct;
        m_fd = open(m_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        return m_fd >= 0 || Fail(errno);
    }
    if (!Locate(m_make_folders))
        return Fail(errno);
    bool exists = fstatat(m_dir, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode);
    if (exists && S_ISDIR(st.st_mode))
        return Fail(EISDIR);
    if (exists && !S_ISREG(st.st_mode)) { // a device or pipe in a batch's folder
        m_temp.clear();
        m_mode = Mode::Direct;
        m_fd = openat(m_dir, m_name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        return m_fd >= 0 || Fail(errno);
    }
    // Renaming over a file with other links would part it from them.
    if (exists && (st.st_nlink > 1 || m_in_place))
        return OpenInPlace();
    return OpenTemp(exists, st);
}

bool OutputFile::OpenTemp(bool exists, const struct stat& st) {
    int fd = CreateTemp(m_dir, m_temp_name, m_slot, [this](const char* candidate) {
        if (m_announce)
            m_announce(m_announce_context, candidate ? m_temp + candidate : std::string());
    });
    if (fd < 0) {
        int saved = errno;
        m_temp.clear();
        // A folder we may not write can still hold a file we may.
        if (exists && (saved == EACCES || saved == EPERM))
            return OpenInPlace();
        return Fail(saved);
    }
    m_temp += m_temp_name;
    m_fd = fd;
    m_mode = Mode::Temp;
    if (exists && (st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd, st.st_uid, st.st_gid) != 0) {
        // only a privileged process may give a file away: kept as made
    }
    fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~g_umask));
    return true;
}

bool OutputFile::OpenInPlace() {
    m_temp.clear();
    m_out = openat(m_dir, m_name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC); // nothing changes yet
    struct stat st;
    if (m_out < 0 || fstat(m_out, &st) != 0)
        return Fail(errno);
    if (!S_ISREG(st.st_mode))
        return Fail(EISDIR);
    m_fd = CreateStaging(m_dir);
    if (m_fd < 0)
        return Fail(errno);
    m_mode = Mode::Staged;
    return true;
}

bool OutputFile::Flush() {
    size_t done = 0;
    while (done < m_used) {
        ssize_t n = write(m_fd, m_buffer.get() + done, m_used - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    m_written += m_used;
    m_used = 0;
    return true;
}

uint8_t* OutputFile::Space(size_t& room, size_t least) {
    if (kOutputBuffer - m_used < least && !Flush()) {
        room = 0;
        return nullptr;
    }
    room = kOutputBuffer - m_used;
    return m_buffer.get() + m_used;
}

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

bool OutputFile::Commit(InPlaceWriter writer, void* context) {
    if (!m_error.empty() || !Flush())
        return false;
    if (m_mode == Mode::Stdout)
        return true;
    if (m_mode == Mode::Staged) {
        const int e = writer ? writer(context, m_fd, m_out, m_written) : WriteStagedInPlace(m_fd, m_out, m_written);
        if (e != 0)
            return Fail(e);
    }
    int fd = m_fd;
    m_fd = -1;
    if (close(fd) != 0)
        return Fail(errno);
    if (m_mode == Mode::Staged) {
        fd = m_out;
        m_out = -1;
        if (close(fd) != 0)
            return Fail(errno);
    }
    if (m_mode == Mode::Temp) {
        if (renameat(m_dir, m_temp_name, m_dir, m_name.c_str()) != 0)
            return Fail(errno);
        m_temp_name[0] = '\0';
        m_temp.clear();
        UnregisterTemp(m_slot);
        m_slot = -1;
    }
    return true;
}

} // namespace tool
