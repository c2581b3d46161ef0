// The deflate splice the PNG encoder joins its strips with, against streams
// made by zlib: every kind of block (stored, fixed and dynamic codes),
// mixed, empty, and ending on or off a byte boundary. zlib's own inflate is
// the oracle for where each block starts and where the stream ends, and for
// the joined streams' data and checksum.
#include "host/png/deflate_splice.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using tool::deflate::BlockWalker;

// English-like text: matches of every length and distance near and far.
Bytes Text(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"strip", "block", "stored ", "fixed", "dynamic ", "codes", "the ", "of ",
                                         "length", "distance", ", ", ". ", "window", "\n", "huffman", "zero"};
    Bytes out;
    while (out.size() < size) {
        seed = seed * 1103515245u + 12345u;
        const char* word = kWords[seed >> 16 & 15];
        out.insert(out.end(), word, word + std::strlen(word));
        out.push_back(' ');
    }
    out.resize(size);
    return out;
}

// Bytes without matches, which zlib keeps in stored blocks.
Bytes Noise(size_t size, uint32_t seed) {
    Bytes out(size);
    for (auto& byte : out) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        byte = static_cast<uint8_t>(seed);
    }
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Data compressed at a level and strategy, then flushed; the last segment
// of a stream is finished instead, so that it is in the final block.
struct Segment {
    Bytes data;
    int level = Z_DEFAULT_COMPRESSION;
    int strategy = Z_DEFAULT_STRATEGY;
    int flush = Z_BLOCK; // Z_BLOCK ends a block off a byte boundary
};

// A raw deflate stream of the segments; without segments, an empty one.
Bytes Deflate(const std::vector<Segment>& segments, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    size_t total = 0;
    for (const Segment& s : segments)
        total += s.data.size();
    Bytes out(deflateBound(&z, total) + 64 * segments.size() + 64);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        if (s.level != level || s.strategy != strategy) {
            EXPECT_EQ(deflateParams(&z, level = s.level, strategy = s.strategy), Z_OK);
        }
        z.next_in = const_cast<Bytes::value_type*>(s.data.data());
        z.avail_in = static_cast<uInt>(s.data.size());
        const bool last = i + 1 == segments.size();
        EXPECT_EQ(deflate(&z, last ? Z_FINISH : s.flush), last ? Z_STREAM_END : Z_OK);
        EXPECT_EQ(z.avail_in, 0u);
    }
    if (segments.empty()) {
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// What zlib's inflate finds in a raw stream: each block's first bit and
// type, and the bit where the stream ends. `complete` is false when zlib
// refuses the stream or it ends before its final block.
struct Walk {
    bool complete = false;
    std::vector<size_t> starts;
    std::vector<int> types;
    size_t end = 0;
    Bytes data;
};

Walk ZlibWalk(const Bytes& stream) {
    Walk walk;
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = const_cast<Bytes::value_type*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    uint8_t buffer[1 << 15];
    // Z_BLOCK stops after every block (data_type 128, and 64 after the final
    // one); data_type's low bits are then the bits of the last byte taken
    // that are not yet used.
    bool at_start = true;
    size_t end = 0;
    for (;;) {
        const size_t bit = z.total_in * 8 - static_cast<size_t>(z.data_type & 7);
        if (at_start) {
            if (bit + 3 > stream.size() * 8)
                break;
            unsigned header = 0;
            for (int i = 0; i < 3; ++i)
                header |= static_cast<unsigned>(stream[(bit + i) / 8] >> ((bit + i) % 8) & 1) << i;
            walk.starts.push_back(bit);
            walk.types.push_back(static_cast<int>(header >> 1));
        }
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        int status = inflate(&z, Z_BLOCK);
        walk.data.insert(walk.data.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        if (status == Z_STREAM_END) {
            walk.complete = true;
            walk.end = end;
            break;
        }
        if (status != Z_OK || (z.avail_in == 0 && (z.data_type & 64) == 0))
            break;
        at_start = (z.data_type & 192) == 128;
        if ((z.data_type & 192) == 192)
            end = z.total_in * 8 - static_cast<size_t>(z.data_type & 7);
    }
    inflateEnd(&z);
    return walk;
}

// The walker over exactly the stream's bytes, so that a read past them is a
// heap overflow under the address sanitizer.
bool WalkerFind(const Bytes& stream, size_t* last_start, size_t* end) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[stream.size() + (stream.empty() ? 1 : 0)]);
    if (!stream.empty())
        std::memcpy(exact.get(), stream.data(), stream.size());
    BlockWalker walker;
    return walker.FindLastBlock(exact.get(), stream.size(), last_start, end);
}

// The walker agrees with zlib on where the last block starts and the stream
// ends.
void ExpectSameWalk(const Bytes& stream, const Walk& walk, const std::string& what) {
    size_t last_start = 0, end = 0;
    ASSERT_TRUE(WalkerFind(stream, &last_start, &end)) << what;
    EXPECT_EQ(last_start, walk.starts.back()) << what;
    EXPECT_EQ(end, walk.end) << what;
}

enum Kinds { kStored = 1, kFixed = 2, kDynamic = 4 };

struct Case {
    const char* name;
    std::vector<Segment> segments;
    int level, strategy; // at the start
    int kinds;           // the kinds of block the stream holds
    bool ends_on_byte = false;
};

const Bytes kText = Text(20000, 1);

std::vector<Case> Cases() {
    // Six literals of 9 bits in fixed codes: 3 + 54 + 7 bits, 8 bytes.
    const Bytes nine_bit_literals = {0x90, 0x91, 0x92, 0x93, 0x94, 0x95};
    // A copy 28 KiB back: distance codes with the most extra bits.
    const Bytes far = Concat({Noise(4000, 7), Text(24000, 2), Noise(4000, 7)});
    return {
        {"stored", {{Text(3000, 3), 0}}, 0, Z_DEFAULT_STRATEGY, kStored, true},
        // Blocks of at most 65535 bytes; the length of all is past 65521,
        // the Adler-32 modulus.
        {"stored_in_many_blocks", {{Noise(200000, 4), 0}}, 0, Z_DEFAULT_STRATEGY, kStored, true},
        {"fixed", {{Text(3000, 5), 6, Z_FIXED}}, 6, Z_FIXED, kFixed},
        {"dynamic", {{kText}}, 6, Z_DEFAULT_STRATEGY, kDynamic},
        {"empty_fixed", {}, 6, Z_DEFAULT_STRATEGY, kFixed},
        {"empty_stored", {}, 0, Z_DEFAULT_STRATEGY, kStored, true},
        {"fixed_ending_on_a_byte", {{nine_bit_literals, 6, Z_FIXED}}, 6, Z_FIXED, kFixed, true},
        {"far_and_long_matches_fixed", {{far, 9, Z_FIXED}, {Bytes(3000, 'z'), 9, Z_FIXED}}, 9, Z_FIXED, kFixed},
        {"far_and_long_matches_dynamic", {{far, 9}, {Bytes(3000, 'z'), 9}}, 9, Z_DEFAULT_STRATEGY, kDynamic},
        // Only literals, or only distance 1.
        {"huffman_only_and_rle", {{kText, 6, Z_HUFFMAN_ONLY}, {Bytes(5000, 'a'), 6, Z_RLE}}, 6, Z_HUFFMAN_ONLY, kDynamic},
        // Blocks of every kind that start and end off byte boundaries.
        {"mixed",
         {{Text(5000, 6)}, {Text(500, 7), 6, Z_FIXED}, {Text(700, 8), 0}, {Noise(300, 9), 6, Z_FIXED}, {Text(4000, 10), 9},
          {Text(100, 11), 0}, {Text(50, 12), 1, Z_FIXED}},
         6, Z_DEFAULT_STRATEGY, kStored | kFixed | kDynamic},
        // Empty fixed blocks (partial flush) and empty stored blocks (sync
        // and full flush) between the others.
        {"flushes",
         {{Text(900, 13), 6, Z_FIXED, Z_PARTIAL_FLUSH}, {Text(2000, 14), 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH},
          {Text(2000, 15), 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH},
          {Text(300, 16), 6, Z_FIXED, Z_PARTIAL_FLUSH}, {Text(3000, 17)}},
         6, Z_FIXED, kStored | kFixed | kDynamic},
    };
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DeflateSplice : public testing::TestWithParam<Case> {};

Bytes Data(const Case& c) {
    Bytes data;
    for (const Segment& s : c.segments)
        data.insert(data.end(), s.data.begin(), s.data.end());
    return data;
}

// zlib's walk holds the blocks the case is about, and the walker finds its
// last block and end.
TEST_P(DeflateSplice, FindsTheLastBlockAndTheEndAsZlibDoes) {
    const Case& c = GetParam();
    const Bytes stream = Deflate(c.segments, c.level, c.strategy);
    const Walk walk = ZlibWalk(stream);
    ASSERT_TRUE(walk.complete);
    ASSERT_EQ(walk.data, Data(c));
    int kinds = 0;
    for (int type : walk.types)
        kinds |= 1 << type;
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(walk.end % 8 == 0, c.ends_on_byte) << walk.end;
    ExpectSameWalk(stream, walk, "the whole stream");
}

// A stream cut anywhere is not a complete stream.
TEST_P(DeflateSplice, RefusesEveryPrefix) {
    const Bytes stream = Deflate(GetParam().segments, GetParam().level, GetParam().strategy);
    size_t last_start, end;
    for (size_t length = 0; length < stream.size(); ++length)
        ASSERT_FALSE(WalkerFind(Bytes(stream.begin(), stream.begin() + static_cast<long>(length)), &last_start, &end))
            << length << " of " << stream.size() << " bytes";
}

// The case's stream twice, each made to continue, then an ordinary one, in a
// zlib stream with the Adler-32s combined: zlib inflates it to the data of
// all three and accepts the checksum.
TEST_P(DeflateSplice, JoinedStreamsInflateToAllTheirData) {
    const Case& c = GetParam();
    const Bytes data = Data(c), tail_data = Text(1000, 99);
    const Bytes stream = Deflate(c.segments, c.level, c.strategy);
    const Bytes tail = Deflate({{tail_data}}, 6, Z_DEFAULT_STRATEGY);
    Bytes joined = {0x78, 0x9C};
    uint32_t adler = 1;
    BlockWalker walker;
    for (int copy = 0; copy < 2; ++copy) {
        std::unique_ptr<uint8_t[]> room(new uint8_t[stream.size() + tool::deflate::kJoinBytes]);
        std::memcpy(room.get(), stream.data(), stream.size());
        size_t length = stream.size();
        ASSERT_TRUE(tool::deflate::MakeJoinable(walker, room.get(), &length));
        EXPECT_LE(length, stream.size() + tool::deflate::kJoinBytes);
        joined.insert(joined.end(), room.get(), room.get() + length);
        uint32_t own = static_cast<uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
        adler = copy == 0 ? own : tool::deflate::CombineAdler(adler, own, data.size());
    }
    joined.insert(joined.end(), tail.begin(), tail.end());
    const uint32_t tail_adler = static_cast<uint32_t>(adler32(1, tail_data.data(), static_cast<uInt>(tail_data.size())));
    adler = tool::deflate::CombineAdler(adler, tail_adler, tail_data.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        joined.push_back(static_cast<uint8_t>(adler >> shift));

    const Bytes expected = Concat({data, data, tail_data});
    Bytes inflated(expected.size() + 1);
    uLongf size = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(uncompress(inflated.data(), &size, joined.data(), static_cast<uLong>(joined.size())), Z_OK);
    inflated.resize(size);
    EXPECT_TRUE(inflated == expected) << "inflated " << inflated.size() << " bytes of " << expected.size();
}

// Every stream zlib accepts whole, the walker reads as zlib does, here with
// each single bit of the case's stream flipped; streams zlib refuses are
// walked without reading past their bytes.
TEST_P(DeflateSplice, AgreesWithZlibOnStreamsWithAFlippedBit) {
    Bytes stream = Deflate(GetParam().segments, GetParam().level, GetParam().strategy);
    const size_t bits = std::min<size_t>(stream.size(), 600) * 8;
    int accepted = 0;
    for (size_t bit = 0; bit < bits; ++bit) {
        stream[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        const Walk walk = ZlibWalk(stream);
        if (walk.complete) {
            ++accepted;
            ExpectSameWalk(stream, walk, "bit " + std::to_string(bit) + " flipped");
        } else {
            size_t last_start = 0, end = 0;
            if (WalkerFind(stream, &last_start, &end)) {
                EXPECT_TRUE(last_start < end && end <= stream.size() * 8) << "bit " << bit;
            }
        }
        stream[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(accepted, 0) << "no stream with a flipped bit is deflate";
}

INSTANTIATE_TEST_SUITE_P(Streams, DeflateSplice, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Bits least significant first, as deflate packs them; Huffman codes go
// most significant bit first.
class BitWriter {
public:
    BitWriter& Bits(unsigned value, int count) {
        for (int i = 0; i < count; ++i)
            Put(value >> i & 1);
        return *this;
    }
    BitWriter& Code(unsigned code, int length) {
        for (int i = length - 1; i >= 0; --i)
            Put(code >> i & 1);
        return *this;
    }
    BitWriter& Raw(std::initializer_list<uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes);
        return *this;
    }
    Bytes Done() const { return bytes_; }

private:
    void Put(unsigned bit) {
        if (used_ % 8 == 0 && used_ / 8 == bytes_.size())
            bytes_.push_back(0);
        bytes_[used_ / 8] |= static_cast<uint8_t>(bit << (used_ % 8));
        ++used_;
    }
    size_t used_ = 0;
    Bytes bytes_;
};

// A final block's header: 1 (final), then the type.
BitWriter Final(unsigned type) {
    BitWriter w;
    w.Bits(1, 1).Bits(type, 2);
    return w;
}

// A dynamic block's header with 257 length codes, one distance code and the
// code length code lengths of 16, 17, 18 and 0 (the first four in order).
BitWriter DynamicHeader(unsigned len16, unsigned len17, unsigned len18, unsigned len0) {
    BitWriter w = Final(2);
    w.Bits(0, 5).Bits(0, 5).Bits(0, 4).Bits(len16, 3).Bits(len17, 3).Bits(len18, 3).Bits(len0, 3);
    return w;
}

struct BadStream {
    const char* name;
    Bytes stream;
};

// Streams that are not deflate, which zlib refuses too: the walker reports
// them instead of walking on.
TEST(DeflateSpliceRefuses, StreamsThatAreNotDeflate) {
    const BadStream kCases[] = {
        {"empty", {}},
        {"reserved_block_type", Final(3).Done()},
        {"stored_lengths_disagree", BitWriter().Raw({0x01, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'}).Done()},
        {"stored_data_cut_short", BitWriter().Raw({0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b'}).Done()},
        {"no_final_block", BitWriter().Raw({0x00, 0x00, 0x00, 0xFF, 0xFF}).Done()},
        // Fixed codes: length symbol 257 (7 bits), then distance symbol 30.
        {"fixed_distance_symbol_30", Final(1).Code(1, 7).Code(30, 5).Code(0, 7).Done()},
        // Length symbol 286 (8 bits from 0xC0 for 280 on).
        {"fixed_length_symbol_286", Final(1).Code(0xC0 + 6, 8).Code(0, 5).Code(0, 7).Done()},
        // Four code length codes of 1 bit: more codes than 1 bit holds.
        {"code_lengths_oversubscribed", DynamicHeader(1, 1, 1, 1).Bits(0, 16).Done()},
        // Symbol 16 (code 0) repeats the length before it, of which there is none.
        {"repeat_of_no_length", DynamicHeader(1, 1, 0, 0).Code(0, 1).Bits(0, 2).Bits(0, 16).Done()},
        // Symbol 18 (code 1) twice: 276 zero lengths of 258.
        {"zero_lengths_past_the_end", DynamicHeader(0, 1, 1, 0).Code(1, 1).Bits(127, 7).Code(1, 1).Bits(127, 7).Bits(0, 16).Done()},
    };
    for (const BadStream& c : kCases) {
        EXPECT_FALSE(ZlibWalk(c.stream).complete) << c.name << ": zlib accepts it";
        size_t last_start, end;
        EXPECT_FALSE(WalkerFind(c.stream, &last_start, &end)) << c.name;
        // A stream that cannot be walked is left as it was.
        Bytes room = c.stream;
        room.resize(c.stream.size() + tool::deflate::kJoinBytes);
        size_t length = c.stream.size();
        BlockWalker walker;
        EXPECT_FALSE(tool::deflate::MakeJoinable(walker, room.data(), &length)) << c.name;
        EXPECT_EQ(length, c.stream.size()) << c.name;
        EXPECT_TRUE(std::equal(c.stream.begin(), c.stream.end(), room.begin())) << c.name;
    }
}

} // namespace
