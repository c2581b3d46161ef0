// The process's signals, in one place.
#pragma once

namespace tool {

// Ends the tool as a filter ends when its reader closed early: by SIGPIPE,
// whose default action is restored first (whatever the tool inherited), so
// that a shell sees 128 + 13. Returns only when the signal did not end it.
void EndBySigpipe();

} // namespace tool
