/*
 * Decodes an input whole through the default window, then again with the feeding its last byte
 * picks, and aborts when status, stream or messages differ. Each decode makes its own translator,
 * pushes the bytes in, drains the stream and gathers diagnostics through a sink set for the thread
 * meanwhile. The list of feedings and the choice by byte draw on the same two size tables, so both
 * cover the same combinations.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "frame.h"
#include "os/debug.h"
#include "os/translator.h"

extern "C" os::TranslatorNode* get_translator_node(int);

namespace fuzzing {

namespace {

// Whole, byte by byte, odd-sized, and pieces around the sizes of the
// decoders' own blocks.
constexpr size_t kChunks[] = {0, 1, 7, 64, 4096};
// The default, windows smaller than any header or token, and a few that
// make every refill, give-back and straddling path run.
constexpr size_t kWindows[] = {0, 1, 2, 3, 7, 61, 4096};
constexpr size_t kChunkCount = sizeof kChunks / sizeof kChunks[0];
constexpr size_t kWindowCount = sizeof kWindows / sizeof kWindows[0];

void Capture(const char* text, void* messages) { *static_cast<std::string*>(messages) += text; }
void Discard(const char*, void*) {}

std::string Describe(Feeding f) {
    std::string text = f.chunk ? "chunks of " + std::to_string(f.chunk) : std::string("whole");
    text += f.window ? ", window " + std::to_string(f.window) : std::string(", default window");
    return text;
}

} // namespace

const std::vector<Feeding>& Feedings() {
    static const std::vector<Feeding> all = [] {
        std::vector<Feeding> v;
        // Windows run in the outer loop and chunks in the inner one, so entry 0 is {0, 0}, which
        // callers rely on as the reference. Both tables must keep 0 first.
        for (size_t w = 0; w < kWindowCount; ++w)
            for (size_t c = 0; c < kChunkCount; ++c)
                v.push_back({kChunks[c], kWindows[w]});
        return v;
    }();
    return all;
}

Feeding Choose(const uint8_t* data, size_t size) {
    if (size == 0)
        return Feedings()[0];
    const unsigned b = data[size - 1];
    // Byte 38 gives chunk index 38 % 5 = 3 (64 bytes) and window index 38 / 5 % 7 = 0 (the
    // default). The 35 combinations all fit in one byte.
    return {kChunks[b % kChunkCount], kWindows[(b / kChunkCount) % kWindowCount]};
}

Outcome Decode(const uint8_t* data, size_t size, Feeding feeding) {
    Outcome out;
    // The sink holds a pointer into `out`, so it has to be taken off again before this function
    // returns.
    os::SetThreadDebugSink(Capture, &out.messages);
    std::unique_ptr<os::Translator> translator(get_translator_node(0)->CreateTranslator());
    // Every translator of these plug-ins derives from the frame's base.
    if (feeding.window)
        static_cast<frame::TranslatorBase*>(translator.get())->SetInputWindowSize(feeding.window);
    const size_t piece = feeding.chunk == 0 || feeding.chunk > size ? size : feeding.chunk;
    size_t offset = 0;
    // The body runs once even for an empty input, which so gets one call with zero bytes and the
    // last-piece flag set.
    do {
        const size_t take = piece < size - offset ? piece : size - offset;
        // Ten bytes in chunks of 7 go in as 7 and 3, the second flagged as last. The status of the
        // final call is the one kept.
        out.status = translator->AddData(data + offset, static_cast<uint32_t>(take), offset + take == size);
        offset += take;
    } while (offset < size);
    uint8_t block[1 << 14];
    for (int got; (got = translator->Read(block, sizeof block)) > 0;)
        out.stream.insert(out.stream.end(), block, block + got);
    os::SetThreadDebugSink(nullptr, nullptr);
    return out;
}

std::string Compare(const Outcome& reference, const Outcome& got, Feeding feeding) {
    std::string diff;
    if (got.status != reference.status)
        diff += "status " + std::to_string(got.status) + " instead of " + std::to_string(reference.status) + "; ";
    if (got.stream != reference.stream) {
        size_t at = 0;
        // When one stream is the beginning of the other, `at` stops at the shorter length.
        while (at < got.stream.size() && at < reference.stream.size() && got.stream[at] == reference.stream[at])
            ++at;
        diff += "stream of " + std::to_string(got.stream.size()) + " bytes instead of " +
                std::to_string(reference.stream.size()) + ", first difference at byte " + std::to_string(at) + "; ";
    }
    if (got.messages != reference.messages)
        diff += "messages \"" + got.messages + "\" instead of \"" + reference.messages + "\"; ";
    if (!diff.empty())
        diff = Describe(feeding) + ": " + diff;
    return diff;
}

} // namespace fuzzing

// The fuzz entry point: identification, the reference decode, and the decode
// the input's last byte chooses, which must give the same outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static's initializer installs the discarding sink once, on the first input.
    static const bool quiet = (os::SetDebugSink(fuzzing::Discard, nullptr), true);
    (void)quiet;
    static const os::String empty;
    get_translator_node(0)->Identify(empty, empty, data, static_cast<int>(size));
    const fuzzing::Feeding chosen = fuzzing::Choose(data, size);
    const fuzzing::Outcome reference = fuzzing::Decode(data, size, fuzzing::Feedings()[0]);
    // This choice is the reference itself, so a second decode would only compare it with its own
    // equal.
    if (chosen.chunk == 0 && chosen.window == 0)
        return 0;
    const std::string diff = fuzzing::Compare(reference, fuzzing::Decode(data, size, chosen), chosen);
    if (!diff.empty()) {
        std::fprintf(stderr, "feeding changes the outcome: %s\n", diff.c_str());
        std::abort();
    }
    return 0;
}
