// Joining raw deflate streams that were compressed on their own into one
// zlib stream: the PNG encoder compresses strips of rows in parallel with a
// compressor that only makes complete streams, each ending in a final block.
// A stream that is not the last one has the final-block bit of its last block
// cleared and is followed by an empty stored block, which ends it on a byte
// boundary, so the next stream's blocks follow directly. Internal to the PNG
// encoder (png_strips.cpp) and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tool::deflate {

// Walks the blocks of a deflate stream without producing its data, to find
// where the last block starts and where the stream ends. Codes are decoded
// through one table per alphabet indexed by the next `max_length` bits.
// It reads only the stream's own bytes, whatever they hold: bits past the
// end read as zero, and a walk that reaches past the end fails.
class BlockWalker {
public:
    // The bit offsets of the last block's header and of the end of the
    // stream; false when the data is not a complete deflate stream.
    bool FindLastBlock(const uint8_t* data, size_t length, size_t* last_start, size_t* end);

private:
    static constexpr int kMaxBits = 15;

    struct Table {
        int max_length = 0;
        uint16_t entries[1 << kMaxBits]; // symbol << 4 | code length; 0: no code
    };
    struct Tables {
        Table litlen, dist;
    };

    uint64_t Peek() const;
    uint64_t Take(int bits);
    int Decode(const Table& table);
    static bool Build(const uint8_t* lengths, int count, Table& table);
    const Tables& FixedTables();
    bool ReadTables();
    bool SkipStored();
    bool SkipCodes(const Tables& tables);

    const uint8_t* data_ = nullptr;
    size_t length_ = 0;
    size_t limit_ = 0;
    size_t pos_ = 0;
    bool fixed_ready_ = false;
    Tables fixed_;
    Tables dynamic_;
};

// The bytes MakeJoinable may write after a stream: the rest of its last
// byte's bits and an empty stored block's lengths.
constexpr size_t kJoinBytes = 5;

// Makes the complete raw deflate stream `stream[0, *length)` continue into
// whatever follows it: clears its last block's final bit and appends an
// empty, not final, stored block; `*length` becomes the new length, at most
// kJoinBytes more. False, with the stream as it was, when the bytes are not a
// complete deflate stream.
bool MakeJoinable(BlockWalker& walker, uint8_t* stream, size_t* length);

// The Adler-32 of A followed by B, from the checksums of each (both begun
// at 1) and the length of B.
uint32_t CombineAdler(uint32_t a, uint32_t b, size_t b_length);

} // namespace tool::deflate
