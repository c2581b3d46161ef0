/*
 * Defines DataAdded with an empty body that ignores its three arguments.
 */
#include "os/translator.h"

namespace os {

void Translator::DataAdded(const void*, uint32_t, bool) {}

} // namespace os
