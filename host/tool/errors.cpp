/*
 * Turns errno values into exit statuses and message text, lowers ASCII letters, and ends the
 * process by SIGPIPE.
 */
#include "host/tool/errors.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "host/tool/tool.h"

namespace tool {

const char kOutOfMemory[] = "out of memory";

int StatusOfErrno(int error_number) {
    return error_number == ENOMEM || error_number == EFBIG ? EXIT_DECODE_FAILED : EXIT_USAGE_OR_IO;
}

std::string Reason(int error_number) { return error_number == ENOMEM ? kOutOfMemory : std::strerror(error_number); }

// Only A to Z change, whatever the locale, so the bytes of UTF-8 names stay intact.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void EndBySigpipe() {
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // While blocked, the raised signal would only become pending and the process would run on.
    sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
    raise(SIGPIPE);
}

} // namespace tool
