// An output file: written under a short temporary name beside its target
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

namespace tool {

// Whether `path` names a device, a FIFO, a pipe or a socket rather than a
// file or a folder (for "-", standard output as it is open): an output that
// is written straight into, and that a reader can close while it is written.
bool NamesStream(const std::string& path);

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

// Tells someone outside this process (the tool, of a worker's file) the path
// of a temporary file about to be created, or "" once no file of that name
// will be: a process killed at any moment leaves nothing it did not name.
using TempAnnouncer = void (*)(void* context, const std::string& path);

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
    // Names each temporary file to `announce` before it is created.
    void set_announcer(TempAnnouncer announce, void* context) {
        m_announce = announce;
        m_announce_context = context;
    }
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
    TempAnnouncer m_announce = nullptr;
    void* m_announce_context = nullptr;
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

} // namespace tool
