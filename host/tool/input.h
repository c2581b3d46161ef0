// An input opened for reading: a file, or standard input for "-".
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace tool {

// An input opened for reading: a file, or standard input for "-".
class Input {
public:
    ~Input() {
        if (fd > 0)
            close(fd);
    }
    // False with errno when it cannot be read; EFBIG for a regular file
    // larger than `max_bytes` (0: no limit), which is then not read at all.
    bool Open(const std::string& path, uint64_t max_bytes) {
        if (path == "-") {
            fd = STDIN_FILENO;
            return true;
        }
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (max_bytes && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) {
            errno = EFBIG;
            return false;
        }
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        return true;
    }
    int fd = -1;
};

} // namespace tool
