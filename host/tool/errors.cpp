#include "host/tool/errors.h"

#include <cerrno>
#include <cstring>

#include "host/tool/tool.h"

namespace tool {

const char kOutOfMemory[] = "out of memory";

int StatusOfErrno(int error_number) {
    return error_number == ENOMEM || error_number == EFBIG ? EXIT_DECODE_FAILED : EXIT_USAGE_OR_IO;
}

std::string Reason(int error_number) { return error_number == ENOMEM ? kOutOfMemory : std::strerror(error_number); }

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace tool
