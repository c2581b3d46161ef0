// The translator registry: loads plug-ins with dlopen, identifies files and
// runs a translator over them, exactly as the host drives a plug-in:
// Identify on the first bytes, CreateTranslator, AddData in chunks with the
// final flag on the last, Read until drained.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/translator.h"

namespace host {

struct Plugin {
    std::string name; // file name without ".so": "bmp"
    std::string path;
    void* handle = nullptr;
    os::TranslatorNode* node = nullptr;
    os::TranslatorInfo info;
};

class Registry {
public:
    Registry() = default;
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Loads every "*.so" of `dir` that exports get_translator_count and
    // get_translator_node; other files are passed over. Returns false (with
    // `error`) when the folder cannot be read. Problems with single files are
    // appended to `warnings` when given.
    bool LoadDirectory(const std::string& dir, std::string* error, std::vector<std::string>* warnings = nullptr);
    bool LoadFile(const std::string& path, std::string* error);

    // In identification order: by name, the weakest signatures (tga) last.
    const std::vector<std::unique_ptr<Plugin>>& Plugins() const { return m_plugins; }
    const Plugin* Find(const std::string& name) const;

    // Offers the file's first bytes to every node, more of them while a node
    // answers -1 and the file has more; null when no node recognises it.
    const Plugin* Identify(const uint8_t* data, size_t size) const;

private:
    void Sort();
    std::vector<std::unique_ptr<Plugin>> m_plugins;
};

// A growable byte buffer that keeps its storage between uses and never
// initialises what it will overwrite anyway.
class ByteBuffer {
public:
    uint8_t* data() { return m_data.get(); }
    const uint8_t* data() const { return m_data.get(); }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    void clear() { m_size = 0; }
    // Makes room for `extra` more bytes after size() and returns where they go.
    uint8_t* Grow(size_t extra);
    void Commit(size_t added) { m_size += added; }

private:
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

struct TranslateResult {
    int status = -1;            // AddData's final result: 0 decoded, -1 failed
    bool out_of_memory = false; // the decode ran out of memory (status -1)
    ByteBuffer stream;          // every byte Read handed out
    std::vector<std::string> messages; // the plug-in's dbprintf texts, in order
};

// Runs one translator of `plugin` over the file: AddData in pieces of
// `chunk` bytes (0: the whole file in one final call), the last one final,
// then Read until it returns 0. `result` is reused: its stream keeps its
// storage. The plug-in's messages are captured into result.messages.
void Translate(const Plugin& plugin, const uint8_t* data, size_t size, size_t chunk, TranslateResult& result);

} // namespace host
