/*
 * Finds the plug-in folder, fills a registry from it and settles which plug-in, if any, the
 * command line forces. OpenSession drives the work: LoadPlugins opens the folder and reports load
 * failures, then ForcedPlugin looks up the requested name in that same registry, so the order
 * matters. Session.lazy must be set beforehand, since it decides whether LoadAll runs at once or
 * only after a forced name is not found. Problems go to the Reporter, and callers get just a
 * status.
 */
#include "host/tool/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/process/status.h"
#include "host/registry/translate.h"
#include "host/text/names.h"
#include "host/tool/options.h"
#include "host/tool/report.h"
#include "host/tool/tool.h"

namespace tool {

namespace {

std::string ExecutableDir() {
    std::vector<char> buffer(4096);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return ".";
    // readlink writes no terminating null, so the string is built from the returned length n.
    std::string path(buffer.data(), static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    // For "/opt/bin/tool" the last slash is at 8, giving "/opt/bin"; for "/tool" the result is
    // empty, which still joins correctly with "/translators".
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

// stat follows symbolic links, so a link to a folder counts; a path that cannot be examined gives
// false.
bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The plug-in folder: --plugins, $CORVINEL_TRANSLATORS, translators/ beside
// the tool (a build), or ../lib/corvinel/translators beside its folder (an
// installed tool).
std::string PluginFolder(const Options& o) {
    if (!o.plugins.empty())
        return o.plugins;
    const char* env = std::getenv("CORVINEL_TRANSLATORS");
    // A variable set to an empty string counts as unset.
    if (env && *env)
        return env;
    std::string bin = ExecutableDir();
    if (IsFolder(bin + "/translators"))
        return bin + "/translators";
    // Returned without a check: if this folder is missing too, OpenDirectory in LoadPlugins
    // reports it.
    return bin + "/../lib/corvinel/translators";
}

// "warning: plug-in PATH was not loaded: REASON"
std::string LoadWarning(const host::LoadFailure& failure) {
    return "warning: plug-in " + ShownName(failure.path) + " was not loaded: " + ShownName(failure.reason);
}

} // namespace

int LoadPlugins(const Options& o, host::Registry& registry, Reporter& report, bool warn, bool lazy) {
    std::string dir = PluginFolder(o);
    std::string error;
    if (!registry.OpenDirectory(dir, &error)) {
        // Saved first, because building the message may change errno, which also decides the exit
        // status.
        int saved = errno;
        report.Say("cannot read the plug-in folder " +
                   (saved == ENOMEM ? ShownName(dir) + ": " + kOutOfMemory : ShownName(error)));
        return StatusOfErrno(saved);
    }
    if (!lazy)
        registry.LoadAll();
    if (warn)
        report.Print(LoadWarnings(registry, 0), std::string());
    // A folder whose plug-ins all failed to load is not called empty: its failures are recorded,
    // so the status is still EXIT_OK.
    if (registry.Empty() && registry.Failures().empty()) {
        report.Say("no translator plug-ins found in " + ShownName(dir));
        return EXIT_USAGE_OR_IO;
    }
    return EXIT_OK;
}

std::string PluginNames(const host::Registry& registry) {
    std::vector<std::string> names;
    for (const auto& plugin : registry.Plugins())
        names.push_back(plugin->name);
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

namespace {

// The forced plug-in (any letter case), or null with a usage message. A
// lazy session loads only that plug-in; when it is not there, every other
// is loaded to name them (and those that fail to load are warned about).
const host::Plugin* ForcedPlugin(const Options& o, Session& session, Reporter& report) {
    const host::Plugin* plugin = session.registry.Find(Lower(o.translator));
    if (plugin)
        return plugin;
    if (session.lazy) {
        // Counted before LoadAll so that earlier warnings are not repeated: with 1 failure known
        // and 3 afterwards, only indices 1 and 2 are printed.
        const size_t known = session.registry.Failures().size();
        session.registry.LoadAll();
        report.Print(LoadWarnings(session.registry, known), std::string());
    }
    report.Say("unknown translator: " + ShownName(o.translator) + " (choose from " +
               PluginNames(session.registry) + ")");
    return nullptr;
}

} // namespace

int OpenSession(const Options& o, Reporter& report, Session& session) {
    if (int status = LoadPlugins(o, session.registry, report, true, session.lazy))
        return status;
    // The assignment runs only when a name was given; otherwise forced stays null and the plug-in
    // is left to identification.
    if (!o.translator.empty() && !(session.forced = ForcedPlugin(o, session, report)))
        return EXIT_USAGE_OR_IO;
    return EXIT_OK;
}

std::string LoadWarnings(const host::Registry& registry, size_t since) {
    const auto failures = registry.Failures();
    std::string text;
    // When since equals the number of failures, the loop does not run and the text is empty.
    for (size_t i = since; i < failures.size(); ++i)
        text += std::string(kName) + ": " + LoadWarning(failures[i]) + "\n";
    return text;
}

} // namespace tool
