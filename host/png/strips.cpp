#include "host/png/strips.h"

#include "host/png/deflate_splice.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tool::png {

namespace {

// Filtered rows are compressed in strips of about this many bytes (always
// whole rows, at least one), so the encoder holds a few rows, never the image.
// A strip also covers at most kStripPixels pixels: rows of 1 to 4 bits pack
// so many pixels into a strip's bytes that a large bitmap would make only a
// few strips, too few to keep the threads busy; more strips cost a little
// size, as each starts without the window of the one before, and most on
// rows of bits, which compress the most (the 12 Mpix 1-bit benchmark image
// at level 7: 1 Mpix strips 1% larger than the 1.5 Mpix of this bound and
// the cut below).
constexpr size_t kStripBytes = 512 * 1024;
constexpr size_t kStripPixels = size_t(2) << 20;

// An image of fewer than kFewStrips strips by the bounds above is cut into
// that many, but no strip is made smaller than kMinStripBytes: a 3 Mpix
// image of 16 colours made 3 strips, so one of 4 threads had nothing to do
// and each strip took a third of the time (the benchmark set's 2000x1500
// 16-colour screenshot: encoding 5.6 -> 4.1 ms on 4 threads, PNG 0.7%
// larger; its 256-colour photo 11.5 -> 9.2 ms, 0.2% larger). Images large
// enough to make more strips anyway are cut as before: splitting 1-bit rows
// further costs much more (the 12 Mpix bitmap: 10% larger at a quarter of
// the pixels a strip, and no faster). The cut depends on the image alone,
// so the PNG stays the same for any thread count.
constexpr size_t kFewStrips = 8;
constexpr size_t kMinStripBytes = 64 * 1024;

// Compressed strips smaller than half of this are gathered into IDAT chunks
// of up to this many bytes: index and 1-bit data compress a strip into a few
// KiB, and a chunk of its own for each costs 12 bytes (the 12 Mpix 40-colour
// screenshot of the benchmark set: 23 chunks, 264 bytes, 0.1%).
constexpr size_t kGatherBytes = 256 * 1024;

} // namespace

// One strip compressed into an IDAT chunk that still lacks its length, type
// and CRC (and, in the last strip, the stream's Adler-32).
struct CompressedStrip {
    std::unique_ptr<uint8_t[]> chunk;
    size_t data_bytes = 0;     // of the chunk's data, so far
    size_t filtered_bytes = 0; // the strip's filtered rows, which `adler` covers
    uint32_t adler = 1;
    bool ready = false;        // compressed and not yet written
    bool ok = false;           // false: the strip could not be compressed
};

// One zlib stream over all strips of filtered rows. Each strip is compressed
// on its own into whole deflate blocks; a strip that is not the last one is
// made to continue into the next (deflate::MakeJoinable). A strip needs
// nothing of another strip's output, so any thread may compress it; each
// StripCompressor belongs to one thread at a time.
class StripCompressor {
public:
    ~StripCompressor() {
        for (libdeflate_compressor* c : {compressor_, matched_compressor_, trial_compressor_})
            if (c)
                libdeflate_free_compressor(c);
        if (noise_ready_)
            deflateEnd(&noise_);
    }

    bool Init(const StripLayout& layout) {
        compressor_ = libdeflate_alloc_compressor(layout.plan->level);
        walker_.reset(new (std::nothrow) deflate::BlockWalker);
        filtered_ = Allocate<uint8_t>(layout.strip_bytes);
        scratch_ = Allocate<uint8_t>(layout.width * 4);
        values_ = Allocate<uint8_t>(layout.width);
        if (!compressor_ || !walker_ || !filtered_ || !scratch_ || !values_)
            return false;
        if (!layout.plan->choose_filter)
            return true;
        trial_compressor_ = libdeflate_alloc_compressor(kTrialLevel);
        if (layout.plan->matched_level != layout.plan->level) {
            matched_compressor_ = libdeflate_alloc_compressor(layout.plan->matched_level);
            if (!matched_compressor_)
                return false;
        }
        up_filtered_ = Allocate<uint8_t>(layout.strip_bytes);
        above_ = Allocate<uint8_t>(layout.line);
        line_ = Allocate<uint8_t>(layout.line);
        trial_row_ = Allocate<uint8_t>(layout.line);
        if (!trial_compressor_ || !up_filtered_ || !above_ || !line_ || !trial_row_)
            return false;
        if (deflateInit2(&noise_, 1, Z_DEFLATED, -15, 9, Z_HUFFMAN_ONLY) != Z_OK)
            return false;
        noise_ready_ = true;
        trial_capacity_ =
            libdeflate_deflate_compress_bound(trial_compressor_, std::min(layout.strip_bytes, kTrialBytes));
        trial_out_ = Allocate<uint8_t>(trial_capacity_);
        return trial_out_ != nullptr;
    }

    // The most a strip's chunk can need: the chunk head, the zlib header,
    // the blocks and the tail.
    size_t ChunkCapacity(size_t strip_bytes) {
        size_t bound = libdeflate_deflate_compress_bound(compressor_, strip_bytes);
        if (matched_compressor_)
            bound = std::max(bound, libdeflate_deflate_compress_bound(matched_compressor_, strip_bytes));
        if (noise_ready_)
            bound = std::max<size_t>(bound, deflateBound(&noise_, static_cast<uLong>(strip_bytes)));
        return kHead + 2 + bound + kTail;
    }

    // Filters and compresses strip `index` into `out`; false when its blocks
    // could not be made or joined.
    bool Compress(const StripLayout& layout, size_t index, CompressedStrip& out) {
        const Plan& plan = *layout.plan;
        const size_t first = index * layout.rows_per_strip;
        const size_t end = std::min(first + layout.rows_per_strip, layout.height);
        RowSource rows(*layout.image, scratch_.get());
        uint8_t* filtered = filtered_.get();
        Coding coding = Coding::kThorough;
        size_t size = 0;
        if (!plan.choose_filter) {
            for (size_t y = first; y < end; ++y, size += layout.line) {
                filtered[size] = kNone;
                ConvertRow(plan, *layout.colours, rows.Row(y), layout.width, filtered + size + 1, values_.get());
            }
        } else {
            // The filters read the row above, converted; a strip's first row
            // reads the last row of the strip before, converted again here.
            uint8_t* above = above_.get();
            uint8_t* line = line_.get();
            if (first == 0)
                std::memset(above, 0, plan.line_bytes);
            else
                ConvertRow(plan, *layout.colours, rows.Row(first - 1), layout.width, above, values_.get());
            for (size_t y = first; y < end; ++y, size += layout.line) {
                ConvertRow(plan, *layout.colours, rows.Row(y), layout.width, line, values_.get());
                FilterRow(plan, line, above, filtered + size, up_filtered_.get() + size, trial_row_.get());
                std::swap(line, above);
            }
            coding = ChooseFiltering(size, &filtered);
        }
        out.filtered_bytes = size;
        out.adler = libdeflate_adler32(1, filtered, size);

        uint8_t* chunk = out.chunk.get();
        size_t head = kHead;
        if (index == 0) {
            chunk[head++] = 0x78; // deflate, 32 KiB window
            chunk[head++] = 0x9C;
        }
        uint8_t* blocks = chunk + head;
        const size_t room = layout.chunk_capacity - head - kTail;
        const bool last = end == layout.height;
        size_t length;
        if (coding == Coding::kNoise) {
            // zlib ends a strip that is not the last one joinable already
            // (a sync flush), in the room the join would take otherwise.
            length = CompressNoise(filtered, size, last, blocks, last ? room : room + deflate::kJoinBytes);
            if (length == 0)
                return false;
        } else {
            libdeflate_compressor* compressor =
                coding == Coding::kMatched && matched_compressor_ ? matched_compressor_ : compressor_;
            length = libdeflate_deflate_compress(compressor, filtered, size, blocks, room);
            if (length == 0)
                return false;
            if (!last && !deflate::MakeJoinable(*walker_, blocks, &length))
                return false;
        }
        out.data_bytes = head - kHead + length;
        return true;
    }

private:
    // How a strip's filtered rows are compressed: at the plan's level, at its
    // matched_level, or as noise by Huffman codes alone.
    enum class Coding { kThorough, kMatched, kNoise };

    // Which of the strip's two filterings to write (into `filtered`), and
    // how to compress it. The row-by-row choice suits noise best, but where
    // rows repeat what is above them Up on every row leaves longer matches
    // (the 12 Mpix photo of the benchmark set: 10% smaller); a fast trial
    // compression of both tells them apart. Residuals that the trial cannot take below 40% of
    // their size are noise: short matches there cost more bits than the
    // literals they replace, and Huffman codes alone come out smallest (a
    // 16 Mpix gradient with noise: 2.7% smaller than level 6, 0.5% smaller
    // than level 12's near-optimal parse, and the fastest of them all).
    // Rows that the trial finds to be noise as chosen row by row are coded
    // so without trying Up (the same PNG on that image and on the benchmark
    // photos; its encoding 720 -> 410 ms on one thread with the sync flush
    // of CompressNoise). Residuals that the trial takes to between 15% and
    // 30% of their size hold plenty of matches, which the plan's
    // matched_level finds well enough (plan.h). The benchmark photo's strips
    // come to 18% to 29%, with alpha 14% to 26%; a blurred noise field's to
    // 33%, where level 4 falls behind other writers; a drawing's to 0.2% to
    // 15%, where it costs 0.5% and saves little time (from 10% on: 594845
    // against 591999 bytes). The trial depends on the strip's bytes alone,
    // so the PNG stays the same for any thread count.
    Coding ChooseFiltering(size_t size, uint8_t** filtered) {
        const size_t sample = std::min(size, kTrialBytes);
        size_t by_row = libdeflate_deflate_compress(trial_compressor_, *filtered, sample, trial_out_.get(),
                                                    trial_capacity_);
        if (by_row * 5 > sample * 2)
            return Coding::kNoise;
        size_t all_up = libdeflate_deflate_compress(trial_compressor_, up_filtered_.get(), sample, trial_out_.get(),
                                                    trial_capacity_);
        size_t trial = by_row;
        if (all_up < by_row) {
            *filtered = up_filtered_.get();
            trial = all_up;
        }
        if (trial * 5 > sample * 2)
            return Coding::kNoise;
        return trial * 20 >= sample * 3 && trial * 10 < sample * 3 ? Coding::kMatched : Coding::kThorough;
    }

    // Huffman codes alone, no matches, as raw deflate blocks; 0 when they
    // did not fit in `room`. The last strip ends the stream; any other ends
    // in an empty stored block (a sync flush), so the next strip's blocks
    // follow on a byte boundary, as deflate::MakeJoinable would leave it,
    // without walking the blocks to find the last one. zlib counts in 32
    // bits, and a strip of one very wide row may hold more: it is fed in
    // pieces.
    size_t CompressNoise(const uint8_t* data, size_t size, bool last, uint8_t* out, size_t room) {
        if (deflateReset(&noise_) != Z_OK)
            return 0;
        constexpr size_t kPiece = size_t{1} << 30;
        size_t written = 0;
        for (;;) {
            const size_t in = std::min(size, kPiece), space = std::min(room - written, kPiece);
            const int flush = in < size ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
            noise_.next_in = const_cast<uint8_t*>(data);
            noise_.avail_in = static_cast<uInt>(in);
            noise_.next_out = out + written;
            noise_.avail_out = static_cast<uInt>(space);
            const int status = ::deflate(&noise_, flush);
            data += in - noise_.avail_in;
            size -= in - noise_.avail_in;
            written += space - noise_.avail_out;
            if (status == Z_STREAM_END)
                return written;
            // A sync flush is complete once it leaves output space unused.
            if (flush == Z_SYNC_FLUSH && status == Z_OK && size == 0 && noise_.avail_out != 0)
                return written;
            if ((status != Z_OK && status != Z_BUF_ERROR) || written == room)
                return 0;
        }
    }

    // The chunk's length and type, filled in when it is written.
    static constexpr size_t kHead = 8;
    // Bytes kept free after the blocks: what joining them to the next strip
    // adds or the stream's Adler-32, then the chunk's CRC.
    static constexpr size_t kTail = std::max<size_t>(deflate::kJoinBytes, 4) + 4;

    // The trial needs only the sizes: the fastest level, on the strip's
    // first bytes (the whole strip chose the same on the benchmark photo
    // to within 0.2%, at twice the time).
    static constexpr int kTrialLevel = 1;
    static constexpr size_t kTrialBytes = 128 * 1024;

    libdeflate_compressor* compressor_ = nullptr;
    libdeflate_compressor* matched_compressor_ = nullptr; // null: the plan has one level
    libdeflate_compressor* trial_compressor_ = nullptr;
    z_stream noise_ = {};
    bool noise_ready_ = false;
    std::unique_ptr<deflate::BlockWalker> walker_;
    std::unique_ptr<uint8_t[]> filtered_, up_filtered_, scratch_, above_, line_, trial_row_, values_, trial_out_;
    size_t trial_capacity_ = 0;
};

bool ChunkWriter::PutChunk(const char type[4], uint8_t* chunk, size_t size) {
    PutBE32(chunk, static_cast<uint32_t>(size));
    std::memcpy(chunk + 4, type, 4);
    PutBE32(chunk + 8 + size, libdeflate_crc32(0, chunk + 4, size + 4));
    return Put(chunk, size + 12);
}

StripPipeline::StripPipeline(const PixelImage& image, const Plan& plan, const ColourSet& colours) {
    const size_t width = static_cast<size_t>(image.width);
    layout_.image = &image;
    layout_.plan = &plan;
    layout_.colours = &colours;
    layout_.width = width;
    layout_.height = static_cast<size_t>(image.height);
    layout_.line = plan.line_bytes + 1; // with its filter byte
    size_t rows = std::max<size_t>(1, std::min(kStripBytes / layout_.line, kStripPixels / width));
    const size_t even_rows = (layout_.height + kFewStrips - 1) / kFewStrips;
    if (even_rows < rows)
        rows = std::max(even_rows, std::min(rows, (kMinStripBytes + layout_.line - 1) / layout_.line));
    layout_.rows_per_strip = rows;
    layout_.strips = (layout_.height + layout_.rows_per_strip - 1) / layout_.rows_per_strip;
    layout_.strip_bytes = layout_.rows_per_strip * layout_.line;
}

StripPipeline::~StripPipeline() { JoinWorkers(); }

bool StripPipeline::Prepare(int threads) {
    size_t want = threads > 1 ? std::min(static_cast<size_t>(threads), layout_.strips) : 1;
    compressors_ = Allocate<StripCompressor>(want);
    if (!compressors_ && want > 1)
        compressors_ = Allocate<StripCompressor>(want = 1);
    if (!compressors_)
        return false;
    while (compressor_count_ < want && compressors_[compressor_count_].Init(layout_))
        ++compressor_count_;
    if (compressor_count_ == 0)
        return false;
    layout_.chunk_capacity = compressors_[0].ChunkCapacity(layout_.strip_bytes);
    // One strip in hand while the calling thread works alone; else two
    // for every thread, so that none waits while the next is written.
    size_t want_slots = compressor_count_ == 1 ? 1 : 2 * compressor_count_;
    slots_ = Allocate<CompressedStrip>(want_slots);
    if (!slots_ && want_slots > 1)
        slots_ = Allocate<CompressedStrip>(want_slots = 1);
    if (!slots_)
        return false;
    while (slot_count_ < want_slots && (slots_[slot_count_].chunk = Allocate<uint8_t>(layout_.chunk_capacity)))
        ++slot_count_;
    if (slot_count_ == 0)
        return false;
    compressor_count_ = std::min(compressor_count_, slot_count_);
    // Without this memory every strip is a chunk of its own.
    if (layout_.strips > 1)
        gathered_ = Allocate<uint8_t>(8 + kGatherBytes + 4);
    return true;
}

StripPipeline::Result StripPipeline::Run(ChunkWriter& writer) {
    StartWorkers();
    std::unique_lock<std::mutex> lock(mutex_);
    Result result = kWritten;
    while (written_ < layout_.strips) {
        CompressedStrip& next = slots_[written_ % slot_count_];
        if (next.ready) {
            lock.unlock();
            bool put = next.ok && Write(next, writer);
            lock.lock();
            if (!put) {
                result = next.ok ? kStopped : kFailed;
                break;
            }
            next.ready = false;
            ++written_;
            claimable_.notify_all();
            continue;
        }
        size_t index;
        if (Claim(&index)) {
            lock.unlock();
            Compress(compressors_[0], index, lock);
            continue;
        }
        ready_.wait(lock);
    }
    stopping_ = true;
    claimable_.notify_all();
    lock.unlock();
    JoinWorkers();
    return result;
}

void StripPipeline::StartWorkers() {
    if (compressor_count_ < 2)
        return;
    workers_ = std::unique_ptr<std::thread[]>(new (std::nothrow) std::thread[compressor_count_ - 1]);
    if (!workers_)
        return;
    try {
        for (; worker_count_ + 1 < compressor_count_; ++worker_count_) {
            StripCompressor& compressor = compressors_[worker_count_ + 1];
            workers_[worker_count_] = std::thread([this, &compressor] { Work(compressor); });
        }
    } catch (const std::exception&) {
        // std::system_error or std::bad_alloc: go on with fewer threads.
    }
}

void StripPipeline::JoinWorkers() {
    for (; worker_count_ > 0; --worker_count_)
        workers_[worker_count_ - 1].join();
}

void StripPipeline::Work(StripCompressor& compressor) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        size_t index;
        if (Claim(&index)) {
            lock.unlock();
            Compress(compressor, index, lock);
        } else if (stopping_ || next_claim_ >= layout_.strips) {
            return;
        } else {
            claimable_.wait(lock);
        }
    }
}

bool StripPipeline::Claim(size_t* index) {
    if (stopping_ || next_claim_ >= layout_.strips || next_claim_ >= written_ + slot_count_)
        return false;
    *index = next_claim_++;
    return true;
}

void StripPipeline::Compress(StripCompressor& compressor, size_t index, std::unique_lock<std::mutex>& lock) {
    CompressedStrip& slot = slots_[index % slot_count_];
    bool ok = compressor.Compress(layout_, index, slot);
    lock.lock();
    slot.ok = ok;
    slot.ready = true;
    if (index == written_)
        ready_.notify_one();
}

bool StripPipeline::Write(CompressedStrip& strip, ChunkWriter& writer) {
    adler_ = written_ == 0 ? strip.adler : deflate::CombineAdler(adler_, strip.adler, strip.filtered_bytes);
    const bool last = written_ + 1 == layout_.strips;
    if (last) {
        PutBE32(strip.chunk.get() + 8 + strip.data_bytes, adler_);
        strip.data_bytes += 4;
    }
    if (gathered_ && strip.data_bytes < kGatherBytes / 2) {
        if (gathered_bytes_ + strip.data_bytes > kGatherBytes && !FlushGathered(writer))
            return false;
        std::memcpy(gathered_.get() + 8 + gathered_bytes_, strip.chunk.get() + 8, strip.data_bytes);
        gathered_bytes_ += strip.data_bytes;
        return !last || FlushGathered(writer);
    }
    return FlushGathered(writer) && writer.PutChunk("IDAT", strip.chunk.get(), strip.data_bytes);
}

bool StripPipeline::FlushGathered(ChunkWriter& writer) {
    if (gathered_bytes_ == 0)
        return true;
    const size_t size = gathered_bytes_;
    gathered_bytes_ = 0;
    return writer.PutChunk("IDAT", gathered_.get(), size);
}

} // namespace tool::png
