// The image data of a PNG: the plan's filtered rows as one zlib stream in
// IDAT chunks, one chunk per strip of rows. Strips are compressed in
// parallel, each on its own, and joined into the one stream as they are
// written (deflate_splice.h). Internal to the PNG encoder.
#pragma once

#include "host/png/plan.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace tool::png {

inline void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Writes chunks to the sink, remembering whether it stopped.
class ChunkWriter {
public:
    ChunkWriter(ByteSink sink, void* context) : sink_(sink), context_(context) {}

    bool Put(const uint8_t* data, size_t size) { return sink_(data, size, context_); }

    // `chunk` holds 8 free bytes, then `size` data bytes, then 4 free bytes:
    // the length, type and CRC are filled in and the whole goes out at once.
    bool PutChunk(const char type[4], uint8_t* chunk, size_t size);

private:
    ByteSink sink_;
    void* context_;
};

// What every strip's encoding reads; fixed before the first strip.
struct StripLayout {
    const PixelImage* image = nullptr;
    const Plan* plan = nullptr;
    const ColourSet* colours = nullptr;
    size_t width = 0, height = 0;
    size_t line = 0;           // bytes of a filtered row with its filter byte
    size_t rows_per_strip = 0;
    size_t strips = 0;
    size_t strip_bytes = 0;    // filtered bytes of a full strip
    size_t chunk_capacity = 0; // a compressed strip as one IDAT chunk
};

struct CompressedStrip;
class StripCompressor;

// Compresses the strips on the calling thread and up to `threads` - 1
// workers and writes them, from the calling thread only, strictly in order
// as soon as the next one is ready. Strip k is compressed into slot
// k % slots and is claimed only once strip k - slots has been written, so
// at most `slots` compressed strips are held. Memory or threads that cannot
// be had make the pipeline narrower, down to the calling thread alone.
class StripPipeline {
public:
    enum Result { kWritten, kStopped, kFailed };

    StripPipeline(const PixelImage& image, const Plan& plan, const ColourSet& colours);
    ~StripPipeline();

    // Takes the memory for up to `threads` compressors; false when not even
    // one fits.
    bool Prepare(int threads);

    Result Run(ChunkWriter& writer);

private:
    // Starts up to one worker per compressor beyond the first; a thread that
    // cannot be started leaves the work to the ones that could.
    void StartWorkers();
    void JoinWorkers();
    // A worker compresses claimed strips until none is left or the pipeline stops.
    void Work(StripCompressor& compressor);
    // The next strip, when there is one and its slot is free; holds the lock.
    bool Claim(size_t* index);
    // Compresses without the lock and returns holding it.
    void Compress(StripCompressor& compressor, size_t index, std::unique_lock<std::mutex>& lock);
    // Hands the strip to the sink; the last one carries the stream's
    // Adler-32. Strips that compressed small are gathered into one IDAT
    // chunk (12 bytes each saved), larger ones go out as chunks of their own.
    bool Write(CompressedStrip& strip, ChunkWriter& writer);
    // Writes the gathered strips as one IDAT chunk, if there are any.
    bool FlushGathered(ChunkWriter& writer);

    StripLayout layout_;
    std::unique_ptr<StripCompressor[]> compressors_;
    size_t compressor_count_ = 0;
    std::unique_ptr<CompressedStrip[]> slots_;
    size_t slot_count_ = 0;
    std::unique_ptr<std::thread[]> workers_;
    size_t worker_count_ = 0;
    uint32_t adler_ = 1; // of the strips written, read by the calling thread only
    // Strips written but not yet handed on, as one chunk's data (after 8
    // free bytes, with 4 free after it); the calling thread's only.
    std::unique_ptr<uint8_t[]> gathered_;
    size_t gathered_bytes_ = 0;

    // Guarded by `mutex_`, with each slot's `ready` and `ok`.
    std::mutex mutex_;
    std::condition_variable claimable_; // a slot was freed, or the pipeline stops
    std::condition_variable ready_;     // the next strip to write is ready
    size_t next_claim_ = 0;
    size_t written_ = 0;
    bool stopping_ = false;
};

} // namespace tool::png
