// list: the plug-ins found, and those that failed to load.

#include "host/tool/commands.h"

#include <cstdio>

#include "host/process/status.h"
#include "host/registry/translate.h"
#include "host/text/names.h"
#include "host/tool/options.h"
#include "host/tool/report.h"
#include "host/tool/session.h"
#include "host/tool/tool.h"

namespace tool {

// Prints the loaded plug-ins first, then the failures, to the report's output stream. A nonzero
// status from LoadPlugins is returned before anything is printed here; failures that are merely
// listed leave the result at EXIT_OK.
int List(const Options& o, Reporter& report) {
    host::Registry registry;
    if (int status = LoadPlugins(o, registry, report, false))
        return status;
    for (const auto& plugin : registry.Plugins())
        std::fprintf(report.out, "%-8s %s -> %s, rating %.1f (%s)\n", plugin->name.c_str(),
                     plugin->info.source_type.c_str(), plugin->info.dest_type.c_str(), plugin->info.rating,
                     ShownName(plugin->path).c_str());
    // The reason goes through ShownName as well, so a newline inside it is escaped and each
    // failure stays on one line.
    for (const auto& failure : registry.Failures())
        std::fprintf(report.out, "%s: not loaded: %s\n", ShownName(failure.path).c_str(),
                     ShownName(failure.reason).c_str());
    return EXIT_OK;
}

} // namespace tool
