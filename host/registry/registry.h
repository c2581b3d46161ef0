// The translator registry: loads plug-ins with dlopen and identifies files
// by offering their first bytes to every node's Identify (running a
// translator is translate.h's). A plug-in folder may be opened without
// loading anything: identification then loads each plug-in as it comes to
// ask it, in the same order, so that it stops at the same answer having
// loaded only the plug-ins before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/registry/input_reader.h"
#include "os/translator.h"

namespace host {

struct Plugin {
    std::string name; // file name without ".so": "bmp"
    std::string path;
    void* handle = nullptr;
    os::TranslatorNode* node = nullptr;
    os::TranslatorInfo info;
};

// A "*.so" of a plug-in folder that could not be loaded, with the loader's reason.
struct LoadFailure {
    std::string path;
    std::string reason;
};

// The first bytes offered to Identify; more are offered while a node answers -1.
constexpr size_t kIdentifySample = 64 * 1024;

class Registry {
public:
    Registry() = default;
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Takes every "*.so" of `dir` as a plug-in to load when it is first
    // needed; loads none. Returns false (with `error`, and errno kept) when
    // the folder cannot be read.
    bool OpenDirectory(const std::string& dir, std::string* error);
    // Loads every plug-in not tried yet; the reasons of those that fail to
    // load are recorded in Failures() and, when given, appended to `warnings`.
    void LoadAll(std::vector<std::string>* warnings = nullptr);
    // OpenDirectory, then LoadAll: loads every "*.so" of `dir` that exports
    // get_translator_count and get_translator_node.
    //
    // Loading throws std::bad_alloc when memory runs out, in the loader as
    // anywhere else (here, in Find and in Identify): a plug-in that could not
    // be loaded for want of memory is no failure of its file, and is tried
    // again when next needed.
    bool LoadDirectory(const std::string& dir, std::string* error, std::vector<std::string>* warnings = nullptr);
    bool LoadFile(const std::string& path, std::string* error);

    // Whether the registry has any plug-in, loaded or still to load.
    bool Empty() const;
    // The plug-ins loaded so far (after LoadAll: every one that loads), in
    // identification order: by name, the one known_plugins.h asks last
    // (tga, the weakest signature) after the others.
    std::vector<const Plugin*> Plugins() const;
    // The plug-ins that failed to load so far, in the order they were tried.
    std::vector<LoadFailure> Failures() const;
    // The plug-in of that name, loaded now if it was still to load; null
    // when there is none or it fails to load.
    const Plugin* Find(const std::string& name) const;

    // Offers the first kIdentifySample bytes (or all, when fewer) to every
    // node, more of them while a node answers -1 and the input has more;
    // null when no node recognises it. The answer is the one of a registry
    // with every plug-in loaded: the nodes are asked in the same order, and
    // a plug-in is loaded only when its turn comes (one that fails to load
    // is skipped, as it is absent from a loaded registry).
    const Plugin* Identify(const uint8_t* data, size_t size) const;
    // The same over an input that is still being read: the sample grows by
    // reading on. Null with input.error() set when reading failed.
    const Plugin* Identify(InputReader& input) const;

    // Identify, Find, Plugins and Failures may run on many threads at once;
    // OpenDirectory, LoadAll, LoadDirectory and LoadFile beside none of them.

private:
    // A plug-in of the folder: loaded, failed, or still to try.
    struct Slot {
        std::string name; // file name without ".so": "bmp"
        std::string path;
        std::unique_ptr<Plugin> plugin; // null until loaded
        bool tried = false;
    };
    template <class More>
    const Plugin* IdentifyGrowing(const uint8_t*& data, size_t& size, More more) const;
    // The plug-in of slot `index`, loading it on its first turn; null when
    // it failed to load. False when there is no such slot.
    bool Turn(size_t index, const Plugin*& plugin) const;
    void LoadSlot(Slot& slot) const; // with m_lock held
    // Why `slot` cannot join the registry (a plug-in of its name is there
    // already), or empty.
    std::string Clash(const Slot& slot) const;
    void Sort();
    mutable std::mutex m_lock; // guards the slots' loading and m_failures
    mutable std::vector<Slot> m_slots; // in identification order
    mutable std::vector<LoadFailure> m_failures;
};

} // namespace host
