#include "host/registry/registry.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "host/registry/known_plugins.h"

namespace host {

namespace {

using CountFn = int (*)();
using NodeFn = os::TranslatorNode* (*)(int);

std::string StemOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = file.rfind(".so");
    return dot == std::string::npos ? file : file.substr(0, dot);
}

// Whether a failed dlopen or dlsym ran out of memory. The loader reports
// its own allocation failures in its message ("Cannot allocate memory", or
// "out of memory" when even the message could not be made), but not every
// one: a name or a descriptor it could not allocate is said as a file that
// cannot be opened, with whatever reason its own errno last held. The C
// library's allocator sets errno to ENOMEM on every failure, so errno,
// cleared before the call, tells those apart.
bool RanOutOfMemory(int error_number, const char* reason) {
    if (error_number == ENOMEM)
        return true;
    return reason && (std::strstr(reason, std::strerror(ENOMEM)) || std::strstr(reason, "out of memory"));
}

struct CloseDir {
    void operator()(DIR* dir) const { closedir(dir); }
};

} // namespace

Registry::~Registry() {
    // Nodes are statics of their plug-ins and die with them.
    for (auto& slot : m_slots)
        if (slot.plugin && slot.plugin->handle)
            dlclose(slot.plugin->handle);
}

namespace {

// Loads the plug-in at `path` under the name `name`; null with `error`.
std::unique_ptr<Plugin> Load(const std::string& name, const std::string& path, std::string& error) {
    errno = 0;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        int saved = errno;
        const char* reason = dlerror();
        if (RanOutOfMemory(saved, reason))
            throw std::bad_alloc();
        error = reason ? reason : path + ": cannot be loaded";
        return nullptr;
    }
    // Closes the handle on every way out until the plug-in is made.
    std::unique_ptr<void, int (*)(void*)> guard(handle, dlclose);
    errno = 0;
    auto count = reinterpret_cast<CountFn>(dlsym(handle, "get_translator_count"));
    auto node_of = reinterpret_cast<NodeFn>(dlsym(handle, "get_translator_node"));
    if (!count || !node_of) {
        int saved = errno;
        if (RanOutOfMemory(saved, dlerror()))
            throw std::bad_alloc();
    }
    if (!count || !node_of || count() < 1) {
        error = path + ": not a translator plug-in";
        return nullptr;
    }
    os::TranslatorNode* node = node_of(0);
    if (!node) {
        error = path + ": plug-in has no translator node";
        return nullptr;
    }
    auto plugin = std::make_unique<Plugin>();
    plugin->name = name;
    plugin->path = path;
    plugin->node = node;
    plugin->info = node->GetTranslatorInfo();
    plugin->handle = guard.release();
    return plugin;
}

} // namespace

void Registry::LoadSlot(Slot& slot) const {
    if (slot.tried)
        return;
    std::string problem;
    slot.plugin = Load(slot.name, slot.path, problem);
    if (!slot.plugin)
        m_failures.push_back(LoadFailure{slot.path, problem});
    slot.tried = true;
}

std::string Registry::Clash(const Slot& slot) const {
    for (const auto& other : m_slots)
        if (other.name == slot.name)
            return slot.path + ": a plug-in named " + slot.name + " is already loaded";
    return std::string();
}

bool Registry::LoadFile(const std::string& path, std::string* error) {
    Slot slot;
    slot.name = StemOf(path);
    slot.path = path;
    std::string problem = Clash(slot);
    if (problem.empty())
        slot.plugin = Load(slot.name, path, problem);
    if (!slot.plugin) {
        if (error)
            *error = problem;
        return false;
    }
    slot.tried = true;
    m_slots.push_back(std::move(slot));
    Sort();
    return true;
}

bool Registry::OpenDirectory(const std::string& dir, std::string* error) {
    std::vector<std::string> files;
    {
        std::unique_ptr<DIR, CloseDir> folder(opendir(dir.c_str()));
        if (!folder) {
            int saved = errno;
            if (error)
                *error = dir + ": " + std::strerror(saved);
            errno = saved;
            return false;
        }
        while (dirent* entry = readdir(folder.get())) {
            size_t length = std::strlen(entry->d_name);
            if (length > 3 && std::strcmp(entry->d_name + length - 3, ".so") == 0)
                files.push_back(dir + "/" + entry->d_name);
        }
    }
    // In name order, so that failures are tried, and said, in that order.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        Slot slot;
        slot.name = StemOf(file);
        slot.path = file;
        std::string problem = Clash(slot);
        if (!problem.empty()) {
            m_failures.push_back(LoadFailure{file, problem});
            continue;
        }
        m_slots.push_back(std::move(slot));
    }
    Sort();
    return true;
}

void Registry::LoadAll(std::vector<std::string>* warnings) {
    std::lock_guard<std::mutex> hold(m_lock);
    const size_t known = m_failures.size();
    // Tried in file-name order, as the folder lists them; a stable sort
    // keeps that order among slots of one rank.
    std::vector<Slot*> order;
    for (auto& slot : m_slots)
        order.push_back(&slot);
    std::stable_sort(order.begin(), order.end(), [](const Slot* a, const Slot* b) { return a->path < b->path; });
    for (Slot* slot : order)
        LoadSlot(*slot);
    if (warnings)
        for (size_t i = known; i < m_failures.size(); ++i)
            warnings->push_back(m_failures[i].reason);
}

bool Registry::LoadDirectory(const std::string& dir, std::string* error, std::vector<std::string>* warnings) {
    if (!OpenDirectory(dir, error))
        return false;
    LoadAll(warnings);
    return true;
}

void Registry::Sort() {
    std::stable_sort(m_slots.begin(), m_slots.end(), [](const Slot& a, const Slot& b) {
        const bool last_a = AskedLast(a.name), last_b = AskedLast(b.name);
        if (last_a != last_b)
            return last_b;
        return a.name < b.name;
    });
}

bool Registry::Empty() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_slots.empty();
}

std::vector<const Plugin*> Registry::Plugins() const {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<const Plugin*> loaded;
    for (const auto& slot : m_slots)
        if (slot.plugin)
            loaded.push_back(slot.plugin.get());
    return loaded;
}

std::vector<LoadFailure> Registry::Failures() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_failures;
}

const Plugin* Registry::Find(const std::string& name) const {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& slot : m_slots)
        if (slot.name == name) {
            LoadSlot(slot);
            return slot.plugin.get();
        }
    return nullptr;
}

bool Registry::Turn(size_t index, const Plugin*& plugin) const {
    std::lock_guard<std::mutex> hold(m_lock);
    if (index >= m_slots.size())
        return false;
    LoadSlot(m_slots[index]);
    plugin = m_slots[index].plugin.get();
    return true;
}

// `more(offered)` makes a longer sample available (updating data and size)
// and returns false when there is none.
template <class More>
const Plugin* Registry::IdentifyGrowing(const uint8_t*& data, size_t& size, More more) const {
    static const os::String empty;
    size_t offered = std::min(size, kIdentifySample);
    for (;;) {
        int len = static_cast<int>(std::min<size_t>(offered, INT32_MAX));
        const Plugin* pick = nullptr;
        bool undecided_before_pick = false;
        const Plugin* plugin = nullptr;
        for (size_t turn = 0; Turn(turn, plugin); ++turn) {
            if (!plugin)
                continue;
            int answer = plugin->node->Identify(empty, empty, data, len);
            if (answer == 0) {
                pick = plugin;
                break;
            }
            if (answer == -1)
                undecided_before_pick = true;
        }
        // A node that wants more bytes outranks a later node that already
        // said yes; give it the longer sample while the input has one.
        if (undecided_before_pick && offered < INT32_MAX) {
            size_t want = std::min<size_t>(std::max<size_t>(offered * 2, 1), INT32_MAX);
            if (offered < size || more(want)) {
                offered = std::min(want, size);
                continue;
            }
        }
        return pick;
    }
}

const Plugin* Registry::Identify(const uint8_t* data, size_t size) const {
    return IdentifyGrowing(data, size, [](size_t) { return false; });
}

const Plugin* Registry::Identify(InputReader& input) const {
    if (!input.FillSample(kIdentifySample))
        return nullptr;
    const uint8_t* data = input.sample();
    size_t size = input.sample_size();
    bool failed = false;
    const Plugin* pick = IdentifyGrowing(data, size, [&](size_t want) {
        if (input.at_end())
            return false;
        if (!input.FillSample(want)) {
            failed = true;
            return false;
        }
        data = input.sample();
        size = input.sample_size();
        return true;
    });
    return failed ? nullptr : pick;
}

} // namespace host
