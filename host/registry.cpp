#include "host/registry.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "os/debug.h"

namespace host {

namespace {

using CountFn = int (*)();
using NodeFn = os::TranslatorNode* (*)(int);

// Plug-ins whose signature is weakest are asked last.
bool IsWeakSignature(const std::string& name) { return name == "tga"; }

std::string StemOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = file.rfind(".so");
    return dot == std::string::npos ? file : file.substr(0, dot);
}

void CaptureMessage(const char* text, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(text);
}

} // namespace

Registry::~Registry() {
    // Nodes are statics of their plug-ins and die with them.
    for (auto& plugin : m_plugins)
        if (plugin->handle)
            dlclose(plugin->handle);
}

bool Registry::LoadFile(const std::string& path, std::string* error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error)
            *error = dlerror();
        return false;
    }
    auto count = reinterpret_cast<CountFn>(dlsym(handle, "get_translator_count"));
    auto node_of = reinterpret_cast<NodeFn>(dlsym(handle, "get_translator_node"));
    if (!count || !node_of || count() < 1) {
        if (error)
            *error = path + ": not a translator plug-in";
        dlclose(handle);
        return false;
    }
    os::TranslatorNode* node = node_of(0);
    if (!node) {
        if (error)
            *error = path + ": plug-in has no translator node";
        dlclose(handle);
        return false;
    }
    auto plugin = std::make_unique<Plugin>();
    plugin->name = StemOf(path);
    plugin->path = path;
    plugin->handle = handle;
    plugin->node = node;
    plugin->info = node->GetTranslatorInfo();
    if (Find(plugin->name)) {
        if (error)
            *error = path + ": a plug-in named " + plugin->name + " is already loaded";
        plugin->handle = nullptr;
        dlclose(handle);
        return false;
    }
    m_plugins.push_back(std::move(plugin));
    Sort();
    return true;
}

bool Registry::LoadDirectory(const std::string& dir, std::string* error, std::vector<std::string>* warnings) {
    DIR* folder = opendir(dir.c_str());
    if (!folder) {
        if (error)
            *error = dir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> files;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
            files.push_back(dir + "/" + name);
    }
    closedir(folder);
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::string problem;
        if (!LoadFile(file, &problem) && warnings)
            warnings->push_back(problem);
    }
    return true;
}

void Registry::Sort() {
    std::stable_sort(m_plugins.begin(), m_plugins.end(), [](const auto& a, const auto& b) {
        bool weak_a = IsWeakSignature(a->name), weak_b = IsWeakSignature(b->name);
        if (weak_a != weak_b)
            return weak_b;
        return a->name < b->name;
    });
}

const Plugin* Registry::Find(const std::string& name) const {
    for (const auto& plugin : m_plugins)
        if (plugin->name == name)
            return plugin.get();
    return nullptr;
}

const Plugin* Registry::Identify(const uint8_t* data, size_t size) const {
    static const os::String empty;
    size_t offered = std::min<size_t>(size, 256);
    for (;;) {
        int len = static_cast<int>(std::min<size_t>(offered, INT32_MAX));
        const Plugin* pick = nullptr;
        bool undecided_before_pick = false;
        for (const auto& plugin : m_plugins) {
            int answer = plugin->node->Identify(empty, empty, data, len);
            if (answer == 0) {
                pick = plugin.get();
                break;
            }
            if (answer == -1)
                undecided_before_pick = true;
        }
        // A node that wants more bytes outranks a later node that already
        // said yes; give it the longer sample while the file has one.
        if (undecided_before_pick && offered < size) {
            offered = offered > size / 2 ? size : std::max<size_t>(offered * 2, 1);
            continue;
        }
        return pick;
    }
}

uint8_t* ByteBuffer::Grow(size_t extra) {
    if (m_capacity - m_size < extra) {
        size_t capacity = std::max(m_size + extra, m_capacity * 2);
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
        if (m_size)
            std::memcpy(bigger.get(), m_data.get(), m_size);
        m_data = std::move(bigger);
        m_capacity = capacity;
    }
    return m_data.get() + m_size;
}

void Translate(const Plugin& plugin, const uint8_t* data, size_t size, size_t chunk, TranslateResult& result) {
    result.status = -1;
    result.out_of_memory = false;
    result.stream.clear();
    result.messages.clear();
    os::SetThreadDebugSink(CaptureMessage, &result.messages);
    try {
        std::unique_ptr<os::Translator> translator(plugin.node->CreateTranslator());
        constexpr size_t kMaxPiece = UINT32_MAX;
        size_t piece = chunk == 0 ? kMaxPiece : std::min(chunk, kMaxPiece);
        size_t offset = 0;
        int status = 0;
        do {
            size_t take = std::min(piece, size - offset);
            bool last = offset + take == size;
            status = translator->AddData(data + offset, static_cast<uint32_t>(take), last);
            offset += take;
        } while (offset < size);
        result.status = status;
        // Drain what AvailableDataSize announces in large reads, then read
        // on until Read itself says the stream is exhausted.
        for (;;) {
            size_t want = std::min<size_t>(translator->AvailableDataSize(), INT32_MAX);
            if (want == 0) {
                uint8_t probe[4096];
                int got = translator->Read(probe, sizeof probe);
                if (got <= 0)
                    break;
                std::memcpy(result.stream.Grow(static_cast<size_t>(got)), probe, static_cast<size_t>(got));
                result.stream.Commit(static_cast<size_t>(got));
                continue;
            }
            int got = translator->Read(result.stream.Grow(want), static_cast<uint32_t>(want));
            if (got <= 0)
                break;
            result.stream.Commit(static_cast<size_t>(got));
        }
    } catch (const std::bad_alloc&) {
        result.status = -1;
        result.out_of_memory = true;
    }
    os::SetThreadDebugSink(nullptr, nullptr);
}

} // namespace host
