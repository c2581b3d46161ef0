/*
 * Steps through a deflate stream to find its last block, then edits the bytes there so that
 * another stream can follow. MakeJoinable starts the walk; FindLastBlock reads the block headers
 * and leaves the rest to SkipStored or SkipCodes, the latter with tables from FixedTables or
 * ReadTables. They share one bit position, pos_, which Take and Decode advance without checking
 * for the end, so their callers compare it with limit_. CombineAdler works apart from this, on
 * checksums alone.
 */
#include "host/png/deflate_splice.h"

#include <cstring>

// Deflate's bits come least significant first, so the stream's bytes read as
// one word with a little-endian load.
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "BlockWalker reads the stream with little-endian loads"
#endif

namespace tool::deflate {

namespace {

// The counts ReadTables can read reach 257 + 31 = 288 and 1 + 31 = 32, so its lengths fit these
// sizes.
constexpr int kLitLenSymbols = 288, kDistSymbols = 32;

} // namespace

bool BlockWalker::FindLastBlock(const uint8_t* data, size_t length, size_t* last_start, size_t* end) {
    data_ = data;
    length_ = length;
    limit_ = length * 8;
    pos_ = 0;
    for (;;) {
        size_t start = pos_;
        // A first byte of 0x05 gives header 5: final bit set, type 2. Past the end the header
        // reads as a stored block, for which SkipStored finds no room, so a stream without a final
        // block ends the loop.
        unsigned header = static_cast<unsigned>(Take(3));
        unsigned type = header >> 1;
        bool ok = type == 0 ? SkipStored() : type == 1 ? SkipCodes(FixedTables()) : type == 2 && ReadTables() && SkipCodes(dynamic_);
        if (!ok || pos_ > limit_)
            return false;
        if (header & 1) {
            *last_start = start;
            *end = pos_;
            return true;
        }
    }
}

// The next bits, least significant first. A walk checks for the end only
// between codes, so a code and its extra bits may reach past it.
uint64_t BlockWalker::Peek() const {
    const size_t byte = pos_ >> 3;
    uint64_t word = 0;
    if (byte + 8 <= length_)
        std::memcpy(&word, data_ + byte, 8);
    else if (byte < length_)
        std::memcpy(&word, data_ + byte, length_ - byte);
    // The shift drops at most 7 bits, leaving 57 of a full load; the largest request is 16.
    return word >> (pos_ & 7);
}

uint64_t BlockWalker::Take(int bits) {
    uint64_t value = Peek() & ((uint64_t{1} << bits) - 1);
    pos_ += static_cast<size_t>(bits);
    return value;
}

// The next symbol of `table`, or -1 for a bit pattern that is no code.
int BlockWalker::Decode(const Table& table) {
    // Symbol 256 with a 7-bit code is stored as 4103: 4103 & 15 is 7, 4103 >> 4 is 256. Symbol 0
    // still gives a nonzero entry, since its length is at least 1.
    unsigned entry = table.entries[Peek() & ((1u << table.max_length) - 1)];
    pos_ += entry & 15;
    return entry ? static_cast<int>(entry >> 4) : -1;
}

// Canonical codes from their lengths; false when the lengths
// over-subscribe the code space. A code without symbols (a block without
// distances) makes every pattern no code.
bool BlockWalker::Build(const uint8_t* lengths, int count, Table& table) {
    int counts[kMaxBits + 1] = {};
    for (int i = 0; i < count; ++i)
        ++counts[lengths[i]];
    counts[0] = 0;
    int max_length = 0, left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        // Codes still free at this length: lengths 1, 2, 2 leave 1, then 0; lengths 1, 1, 1 give
        // -1 and fail. Codes left over are accepted and decode as no code.
        left = 2 * left - counts[len];
        if (left < 0)
            return false;
        if (counts[len])
            max_length = len;
    }
    table.max_length = max_length ? max_length : 1;
    // Only the part that Decode's mask can reach is cleared; the rest may hold old values.
    std::memset(table.entries, 0, sizeof(uint16_t) << table.max_length);
    unsigned next[kMaxBits + 2] = {};
    // The first code of each length: lengths 2, 1, 3, 3 give 0, 2 and 6 for one, two and three
    // bits.
    for (int len = 1; len <= kMaxBits; ++len)
        next[len + 1] = (next[len] + static_cast<unsigned>(counts[len])) << 1;
    for (int symbol = 0; symbol < count; ++symbol) {
        int len = lengths[symbol];
        if (!len)
            continue;
        unsigned code = next[len]++, reversed = 0;
        // Deflate sends a code's highest bit first, while Peek puts the first bit lowest, so 110
        // is looked up as 011.
        for (int i = 0; i < len; ++i)
            reversed |= (code >> i & 1) << (len - 1 - i);
        // The bits above a short code belong to what follows, so every value of them gets the
        // entry: in a 3-bit table, code 10 fills indexes 1 and 5.
        for (unsigned i = reversed; i < (1u << max_length); i += 1u << len)
            table.entries[i] = static_cast<uint16_t>(symbol << 4 | len);
    }
    return true;
}

const BlockWalker::Tables& BlockWalker::FixedTables() {
    // These lengths are fixed by the format, so one build serves all later blocks and streams of
    // this walker.
    if (!fixed_ready_) {
        uint8_t lengths[kLitLenSymbols];
        for (int i = 0; i < kLitLenSymbols; ++i)
            lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        Build(lengths, kLitLenSymbols, fixed_.litlen);
        std::memset(lengths, 5, kDistSymbols);
        Build(lengths, kDistSymbols, fixed_.dist);
        fixed_ready_ = true;
    }
    return fixed_;
}

bool BlockWalker::ReadTables() {
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int litlen_count = static_cast<int>(Take(5)) + 257;
    int dist_count = static_cast<int>(Take(5)) + 1;
    int code_count = static_cast<int>(Take(4)) + 4;
    uint8_t code_lengths[19] = {};
    for (int i = 0; i < code_count; ++i)
        code_lengths[kOrder[i]] = static_cast<uint8_t>(Take(3));
    Table& codes = dynamic_.dist; // free until the distance lengths are read
    if (!Build(code_lengths, 19, codes))
        return false;
    // Both alphabets share one array because a repeat may run from the literal lengths into the
    // distance lengths.
    uint8_t lengths[kLitLenSymbols + kDistSymbols] = {};
    const int total = litlen_count + dist_count;
    for (int i = 0; i < total;) {
        if (pos_ > limit_)
            return false;
        int symbol = Decode(codes);
        if (symbol < 0)
            return false;
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        int repeat;
        uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0)
                return false;
            value = lengths[i - 1];
            repeat = 3 + static_cast<int>(Take(2));
        } else {
            // Runs of zeros: 17 gives 3 to 10, 18 gives 11 to 138.
            repeat = symbol == 17 ? 3 + static_cast<int>(Take(3)) : 11 + static_cast<int>(Take(7));
        }
        // Keeps the memset below inside `lengths`.
        if (i + repeat > total)
            return false;
        std::memset(lengths + i, value, static_cast<size_t>(repeat));
        i += repeat;
    }
    return Build(lengths, litlen_count, dynamic_.litlen) && Build(lengths + litlen_count, dist_count, dynamic_.dist);
}

bool BlockWalker::SkipStored() {
    pos_ = (pos_ + 7) & ~size_t{7};
    if (pos_ + 32 > limit_)
        return false;
    unsigned length = static_cast<unsigned>(Take(16));
    unsigned inverse = static_cast<unsigned>(Take(16));
    if ((length ^ inverse) != 0xFFFF)
        return false;
    // This may land past the end; FindLastBlock checks after the call.
    pos_ += static_cast<size_t>(length) * 8;
    return true;
}

// Skips symbols up to the end-of-block code.
bool BlockWalker::SkipCodes(const Tables& tables) {
    static const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    for (;;) {
        // One check per round is enough: reads past the end are harmless zeros, and each decoded
        // symbol moves pos_ by at least one bit.
        if (pos_ > limit_)
            return false;
        int symbol = Decode(tables.litlen);
        if (symbol < 256) {
            if (symbol < 0)
                return false;
            continue;
        }
        if (symbol == 256)
            return true;
        if (symbol > 285)
            return false;
        pos_ += kLengthExtra[symbol - 257];
        int dist = Decode(tables.dist);
        if (dist < 0 || dist > 29)
            return false;
        // Distance code 10 has 10 / 2 - 1 = 4 extra bits.
        pos_ += static_cast<size_t>(dist < 4 ? 0 : dist / 2 - 1);
    }
}

bool MakeJoinable(BlockWalker& walker, uint8_t* stream, size_t* length) {
    size_t last_start = 0, end = 0;
    if (!walker.FindLastBlock(stream, *length, &last_start, &end))
        return false;
    stream[last_start / 8] &= static_cast<uint8_t>(~(1u << (last_start % 8)));
    // Zero bits from the end on: a stored block's header (not final,
    // type 0), then the padding to the byte boundary.
    size_t bytes = (end + 3 + 7) / 8;
    // With end at 21 the 3-bit header fits in byte 2 and the lengths start at byte 3; with end at
    // 22 it spills over, so byte 3 is cleared too and they start at byte 4.
    if (end % 8)
        stream[end / 8] &= static_cast<uint8_t>((1u << (end % 8)) - 1);
    for (size_t i = (end + 7) / 8; i < bytes; ++i)
        stream[i] = 0;
    static const uint8_t kEmptyLength[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(stream + bytes, kEmptyLength, 4);
    *length = bytes + 4;
    return true;
}

uint32_t CombineAdler(uint32_t a, uint32_t b, size_t b_length) {
    constexpr uint64_t kModulus = 65521;
    const uint64_t rem = b_length % kModulus, a1 = a & 0xFFFF, a2 = a >> 16;
    // Both sums began at 1, so one is taken off; adding the modulus first keeps the unsigned value
    // from going below zero.
    const uint64_t s1 = (a1 + (b & 0xFFFF) + kModulus - 1) % kModulus;
    // Each byte of B adds A's low sum once more, less the 1 that B's own sum began with. For "a"
    // and "b" this is 98 + 99 + 98 - 1 = 294.
    const uint64_t s2 = (a2 + (b >> 16) + rem * a1 + kModulus - rem) % kModulus;
    return static_cast<uint32_t>(s2 << 16 | s1);
}

} // namespace tool::deflate
