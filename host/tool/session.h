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
// to load are named once, with the loader's reason (list shows them itself).
int LoadPlugins(const Options& o, host::Registry& registry, Reporter& report, bool warn);

std::string PluginNames(const host::Registry& registry);

// The plug-ins one command works with, set up once: the registry loaded
// from the plug-in folder, and the plug-in --translator forces (or null).
struct Session {
    host::Registry registry;
    const host::Plugin* forced = nullptr;
};

// 0 when the session is ready, else the exit status (the message said).
int OpenSession(const Options& o, Reporter& report, Session& session);

} // namespace tool
