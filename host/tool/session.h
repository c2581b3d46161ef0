// The plug-ins one command works with: the plug-in folder, the registry
// loaded from it, and the plug-in --translator forces.
#pragma once

#include <string>

#include "host/registry/translate.h"
#include "host/tool/options.h"
#include "host/tool/report.h"

namespace tool {

bool IsFolder(const std::string& path);

// 0 when the plug-ins are loaded, else the exit status. Plug-ins that fail
// to load are named once, with the loader's reason, when `warn` (list shows
// them itself). A `lazy` registry only lists the plug-in folder: each
// plug-in is loaded when identification or --translator first needs it.
int LoadPlugins(const Options& o, host::Registry& registry, Reporter& report, bool warn, bool lazy = false);

std::string PluginNames(const host::Registry& registry);

// The plug-ins one command works with, set up once: the registry loaded
// from the plug-in folder, and the plug-in --translator forces (or null).
struct Session {
    // Set before OpenSession: load the plug-ins as they are needed (one
    // conversion, where most files need one or two of them) rather than
    // all at once (a batch, whose workers are forked with all of them).
    bool lazy = false;
    host::Registry registry;
    const host::Plugin* forced = nullptr;
};

// 0 when the session is ready, else the exit status (the message said).
int OpenSession(const Options& o, Reporter& report, Session& session);

// The warnings, each a whole line of the tool's ("corvinel-translate:
// warning: plug-in PATH was not loaded: REASON"), for the registry's load
// failures from the `since`-th on: all of them when a session opens, and
// those a lazy registry met later (in a worker, which the parent has not
// seen, or when --translator names none it has).
std::string LoadWarnings(const host::Registry& registry, size_t since);

} // namespace tool
