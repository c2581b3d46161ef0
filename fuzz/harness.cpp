// The one fuzz harness every plug-in's target shares: it drives the plug-in
// through its entry points exactly as the host does. The last input byte
// chooses how the file is split over AddData calls (it stays part of the
// file), so chunked feeding is fuzzed too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "os/debug.h"
#include "os/translator.h"

extern "C" os::TranslatorNode* get_translator_node(int);

namespace {
void Discard(const char*, void*) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (os::SetDebugSink(Discard, nullptr), true);
    (void)quiet;
    os::TranslatorNode* node = get_translator_node(0);
    static const os::String empty;
    node->Identify(empty, empty, data, static_cast<int>(size));

    static const size_t kChunks[] = {0, 1, 7, 64, 4096};
    size_t chunk = size ? kChunks[data[size - 1] % 5] : 0;
    if (chunk == 0 || chunk > size)
        chunk = size;

    std::unique_ptr<os::Translator> translator(node->CreateTranslator());
    size_t offset = 0;
    do {
        size_t take = chunk < size - offset ? chunk : size - offset;
        translator->AddData(data + offset, static_cast<uint32_t>(take), offset + take == size);
        offset += take;
    } while (offset < size);

    static std::vector<uint8_t> sink(1 << 16);
    while (translator->Read(sink.data(), static_cast<uint32_t>(sink.size())) > 0) {
    }
    return 0;
}
