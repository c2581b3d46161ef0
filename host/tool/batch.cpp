#include "host/tool/batch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/output/output_format.h"
#include "host/process/status.h"
#include "host/text/names.h"
#include "host/tool/conversion.h"
#include "host/tool/options.h"
#include "host/tool/report.h"
#include "host/tool/session.h"
#include "host/tool/tool.h"

namespace tool {

namespace {

// The folder a path names a file in, as written ("." for a bare name).
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

} // namespace

std::vector<std::string> OutputNamesFor(const std::vector<FileInput>& inputs, const std::string& dir,
                                        OutputFormat format, std::string& problem) {
    std::vector<std::string> stems;
    for (const auto& in : inputs) {
        const size_t slash = in.name.rfind('/');
        const size_t dot = in.name.rfind('.');
        const bool has_extension = dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1);
        stems.push_back(has_extension ? in.name.substr(0, dot) : in.name);
    }
    std::map<std::string, size_t> stem_count;
    for (const auto& stem : stems)
        ++stem_count[stem];
    std::vector<std::string> outputs;
    std::map<std::string, size_t> taken;
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string name =
            dir + "/" + (stem_count[stems[i]] > 1 ? inputs[i].name : stems[i]) + "." + ExtensionOf(format);
        auto seen = taken.emplace(name, i);
        if (!seen.second) {
            const FileInput& first = inputs[seen.first->second];
            problem = ShownName(first.path) + " and " + ShownName(inputs[i].path) + " would both be written to " +
                      ShownName(name) + "; nothing was converted";
            if (!first.walked && !inputs[i].walked && FolderOf(first.path) != FolderOf(inputs[i].path))
                problem += " (they are in different folders: convert the folders with -r to keep each under "
                           "its folder's name)";
            return {};
        }
        outputs.push_back(name);
    }
    return outputs;
}

namespace {

// The regular files below `dir` (whose name under --out-dir is `name`), in
// name order, folder by folder. Symbolic links to files count; links to
// folders are not followed, so a walk always ends. False with errno when a
// folder cannot be read.
bool Walk(const std::string& dir, const std::string& name, std::vector<FileInput>& files) {
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(dir.c_str()), closedir);
    if (!folder)
        return false;
    std::vector<std::string> entries;
    errno = 0;
    while (dirent* entry = readdir(folder.get()))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            entries.emplace_back(entry->d_name);
    if (errno)
        return false;
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        const std::string path = dir + "/" + entry;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (!Walk(path, name + "/" + entry, files))
                return false;
        } else if (S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
            files.push_back(FileInput{path, name + "/" + entry, true, true, st.st_dev, st.st_ino});
        }
    }
    return true;
}

} // namespace

bool BatchInputs(const Options& o, Reporter& report, std::vector<FileInput>& inputs, int& status) {
    status = EXIT_USAGE_OR_IO;
    for (const auto& path : o.files) {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/')
            trimmed.pop_back();
        const size_t slash = trimmed.rfind('/');
        const std::string base = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
        struct stat st;
        const bool found = stat(path.c_str(), &st) == 0;
        if (!found || !S_ISDIR(st.st_mode)) {
            const bool regular = found && S_ISREG(st.st_mode);
            inputs.push_back(FileInput{path, base, false, regular, regular ? st.st_dev : 0, regular ? st.st_ino : 0});
            continue;
        }
        if (!o.recursive) {
            report.Say(ShownName(path) + " is a folder; -r converts the files in it");
            return false;
        }
        if (!Walk(trimmed, base == "." || base == ".." || base.empty() ? std::string(".") : base, inputs)) {
            const int saved = errno;
            report.Say("cannot read " + ShownName(path) + ": " + Reason(saved));
            status = StatusOfErrno(saved);
            return false;
        }
    }
    return true;
}

bool MakeFolders(const std::string& dir) {
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        const std::string prefix = dir.substr(0, end);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
        if (end == std::string::npos)
            return true;
    }
}

bool CheckOutDir(const Options& o, Reporter& report, int& status) {
    struct stat st;
    if (stat(o.out_dir.c_str(), &st) != 0 && (errno != ENOENT || !MakeFolders(o.out_dir) ||
                                              stat(o.out_dir.c_str(), &st) != 0)) {
        const int saved = errno;
        report.Say("cannot write to " + ShownName(o.out_dir) + ": " + Reason(saved));
        status = StatusOfErrno(saved);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        report.Say("cannot write to " + ShownName(o.out_dir) + ": not a folder");
        status = EXIT_USAGE_OR_IO;
        return false;
    }
    return true;
}

std::string OutputIsInput(const std::vector<FileInput>& inputs, const std::vector<std::string>& outputs) {
    std::map<std::pair<dev_t, ino_t>, const std::string*> files;
    struct stat st;
    for (const auto& in : inputs) {
        if (in.identified) {
            files.emplace(std::make_pair(in.device, in.inode), &in.path);
        } else if (in.path != "-" && stat(in.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            files.emplace(std::make_pair(st.st_dev, st.st_ino), &in.path);
        }
    }
    // Each output is looked at, even in a folder that could be listed once:
    // the look-up leaves the name in the kernel's cache (as a name known
    // not to exist), so that the workers' own look-ups of it do not wait on
    // the folder's lock behind each other's creates and renames (2752
    // files at -j 4: a listing in place of these look-ups made twice the
    // context switches and the batch 5% slower).
    for (const auto& out : outputs) {
        if (out == "-" || stat(out.c_str(), &st) != 0)
            continue;
        auto same = files.find(std::make_pair(st.st_dev, st.st_ino));
        if (same != files.end())
            return ShownName(out) + " is the input " + ShownName(*same->second) + " itself; nothing was converted";
    }
    return std::string();
}

} // namespace tool
