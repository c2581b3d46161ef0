/*
 * Maps errno values to exit statuses and texts; EFBIG exits 1 like ENOMEM but keeps the system's
 * wording.
 */
#include "host/process/status.h"

#include <cerrno>
#include <cstring>

namespace tool {

const char kOutOfMemory[] = "out of memory";

int StatusOfErrno(int error_number) {
    return error_number == ENOMEM || error_number == EFBIG ? EXIT_DECODE_FAILED : EXIT_USAGE_OR_IO;
}

std::string Reason(int error_number) { return error_number == ENOMEM ? kOutOfMemory : std::strerror(error_number); }

} // namespace tool
