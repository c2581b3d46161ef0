// The translator framework's base classes and the translator description
// record. The virtual operations are declared in the host's slot order.
#pragma once

#include <cstdint>

#include "os/bitmap.h"
#include "os/message.h"
#include "os/string.h"

namespace os {

// The declared copy operations and destructor suppress the implicit moves, so passing a record on
// copies both strings unless the copy is elided.
struct TranslatorInfo {
    String source_type;
    String dest_type;
    float rating;

    // The strings start empty but `rating` is left unassigned, so set it before the record is read
    // or copied.
    TranslatorInfo() {}
    TranslatorInfo(const TranslatorInfo& other)
        : source_type(other.source_type), dest_type(other.dest_type), rating(other.rating) {}
    TranslatorInfo& operator=(const TranslatorInfo& other) {
        source_type = other.source_type;
        dest_type = other.dest_type;
        rating = other.rating;
        return *this;
    }
    ~TranslatorInfo() {}
};

class Translator {
public:
    Translator();
    virtual ~Translator();

    // Calls reach these through the virtual table by position, so adding, removing or reordering a
    // virtual shifts the slots after it for callers built against the old order.
    virtual void SetConfig(const Message& config) = 0;
    virtual int AddData(const void* data, uint32_t size, bool final_data) = 0;
    virtual int AvailableDataSize() = 0;
    virtual int Read(void* data, uint32_t size) = 0;
    virtual void Abort() = 0;
    virtual void Reset() = 0;
    // Not pure: a derived class may leave it out and gets the empty default.
    virtual void DataAdded(const void* data, uint32_t size, bool final_data);

    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;
};

class TranslatorNode {
public:
    TranslatorNode();
    virtual ~TranslatorNode();

    virtual int Identify(const String& src_type, const String& dst_type, const void* data, int size) = 0;
    virtual TranslatorInfo GetTranslatorInfo() = 0;
    virtual Translator* CreateTranslator() = 0;

    TranslatorNode(const TranslatorNode&) = delete;
    TranslatorNode& operator=(const TranslatorNode&) = delete;
};

} // namespace os
