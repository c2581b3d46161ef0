// The translator framework's base classes. A plug-in offers one
// TranslatorNode, which recognises its format and creates Translator objects;
// a Translator takes an encoded file through AddData and hands out the raw
// bitmap stream through Read. The virtual operations are declared in the
// host's slot order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/bitmap.h"
#include "os/message.h"
#include "os/string.h"

namespace os {

struct TranslatorInfo {
    String source_type;
    String dest_type;
    float rating = 0.0f;

    TranslatorInfo() = default;
    TranslatorInfo(const TranslatorInfo& other)
        : source_type(other.source_type), dest_type(other.dest_type), rating(other.rating) {}
    TranslatorInfo& operator=(const TranslatorInfo&) = default;
    ~TranslatorInfo() = default;
};

class Translator {
public:
    Translator() = default;
    virtual ~Translator() = default;

    virtual void SetConfig(const Message& config) = 0;
    // Appends `size` bytes; with `final_data` set, decodes the whole file and
    // returns 0 (stream written) or -1 (decode failed).
    virtual int AddData(const void* data, uint32_t size, bool final_data) = 0;
    virtual size_t AvailableDataSize() = 0;
    // Copies up to `size` stream bytes; -2 before the final data.
    virtual int Read(void* data, uint32_t size) = 0;
    virtual void Abort() = 0;
    virtual void Reset() = 0;
    virtual void DataAdded(const void* data, uint32_t size, bool final_data);

    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;
};

class TranslatorNode {
public:
    TranslatorNode() = default;
    virtual ~TranslatorNode() = default;

    // 0: recognised; -1: too few bytes to decide; -2: not this format.
    virtual int Identify(const String& src_type, const String& dst_type, const void* data, int size) = 0;
    virtual TranslatorInfo GetTranslatorInfo() = 0;
    virtual Translator* CreateTranslator() = 0;

    TranslatorNode(const TranslatorNode&) = delete;
    TranslatorNode& operator=(const TranslatorNode&) = delete;
};

} // namespace os
