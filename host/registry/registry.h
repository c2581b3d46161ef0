// The translator registry: loads plug-ins with dlopen and identifies files
// by offering their first bytes to every node's Identify (running a
// translator is translate.h's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

    // Loads every "*.so" of `dir` that exports get_translator_count and
    // get_translator_node. Returns false (with `error`, and errno kept) when
    // the folder cannot be read. Files that fail to load are recorded in
    // Failures() and, when given, appended to `warnings`. Both throw
    // std::bad_alloc when memory runs out, in the loader as anywhere else: a
    // plug-in that could not be loaded for want of memory is no failure of
    // its file.
    bool LoadDirectory(const std::string& dir, std::string* error, std::vector<std::string>* warnings = nullptr);
    bool LoadFile(const std::string& path, std::string* error);

    // In identification order: by name, the one known_plugins.h asks last
    // (tga, the weakest signature) after the others.
    const std::vector<std::unique_ptr<Plugin>>& Plugins() const { return m_plugins; }
    const std::vector<LoadFailure>& Failures() const { return m_failures; }
    const Plugin* Find(const std::string& name) const;

    // Offers the first kIdentifySample bytes (or all, when fewer) to every
    // node, more of them while a node answers -1 and the input has more;
    // null when no node recognises it.
    const Plugin* Identify(const uint8_t* data, size_t size) const;
    // The same over an input that is still being read: the sample grows by
    // reading on. Null with input.error() set when reading failed.
    const Plugin* Identify(InputReader& input) const;

private:
    template <class More>
    const Plugin* IdentifyGrowing(const uint8_t*& data, size_t& size, More more) const;
    void Sort();
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    std::vector<LoadFailure> m_failures;
};

} // namespace host
