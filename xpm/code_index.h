// The index from pixel codes of three or more characters to output pixels.
//
// Codes are hashed into buckets, and every bucket is a run of one sorted
// array, ordered by (hash, code bytes). A lookup reads the bucket's bounds
// and scans a short run or binary-searches a longer one, so it examines at
// most max(kScanRun, ceil(log2(run)) + 1) entries however the codes fall: a
// colour map whose codes were chosen to collide in the hash (which is no
// secret) costs O(log n) per pixel, never a walk over every colliding code.
// For ordinary codes a run holds about one entry and a lookup is a hash,
// the two bounds and one code compare.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// The hash of a pixel code: FNV-1a over its bytes, with its high bits
// folded into the low bits that pick a bucket.
struct XPMCodeHash {
    uint64_t operator()(const uint8_t* code, size_t length) const {
        uint64_t h = 0xcbf29ce484222325u;
        for (size_t i = 0; i < length; ++i)
            h = (h ^ code[i]) * 0x100000001b3u;
        return h ^ (h >> 29);
    }
};

template <class Hash = XPMCodeHash>
class XPMCodeIndex {
public:
    // A run this short is scanned instead of halved.
    static constexpr size_t kScanRun = 4;

    // The number of buckets for `codes` codes: a power of two, at least 16
    // and at least one per code.
    static size_t BucketCount(size_t codes) {
        size_t buckets = 16;
        while (buckets < codes)
            buckets *= 2;
        return buckets;
    }

    struct Code {
        const uint8_t* bytes; // `length` bytes, as given to Build
        uint32_t pixel;
    };

    // Indexes `codes`, every one `length` bytes long and no two alike (a
    // code given twice would be found under either pixel). The bytes are
    // copied: the index does not refer to `codes` afterwards. Fewer than
    // 2^32 codes.
    void Build(std::vector<Code> codes, size_t length) {
        length_ = length;
        const size_t buckets = BucketCount(codes.size());
        mask_ = buckets - 1;

        struct Item {
            uint64_t hash;
            const Code* code;
        };
        std::vector<Item> items(codes.size());
        for (size_t i = 0; i < codes.size(); ++i)
            items[i] = {hash_(codes[i].bytes, length), &codes[i]};
        const uint64_t mask = mask_;
        std::sort(items.begin(), items.end(), [mask, length](const Item& a, const Item& b) {
            if ((a.hash & mask) != (b.hash & mask))
                return (a.hash & mask) < (b.hash & mask);
            if (a.hash != b.hash)
                return a.hash < b.hash;
            return std::memcmp(a.code->bytes, b.code->bytes, length) < 0;
        });

        hashes_.resize(items.size());
        pixels_.resize(items.size());
        codes_.resize(items.size() * length);
        starts_.assign(buckets + 1, 0);
        for (size_t i = 0; i < items.size(); ++i) {
            hashes_[i] = items[i].hash;
            pixels_[i] = items[i].code->pixel;
            if (length > 0)
                std::memcpy(&codes_[i * length], items[i].code->bytes, length);
            ++starts_[(items[i].hash & mask_) + 1];
        }
        largest_bucket_ = 0;
        for (size_t b = 0; b < buckets; ++b) {
            largest_bucket_ = std::max(largest_bucket_, starts_[b + 1]);
            starts_[b + 1] += starts_[b];
        }
    }

    // Empties the index and gives its storage back; Find needs a Build first.
    void Clear() { *this = XPMCodeIndex(); }

    // Looks up the `count` codes laid end to end at `codes` (`length` bytes
    // each) and writes their pixels to `pixels`: `fallback` for a code the
    // index does not have. Returns the number of entries it examined.
    uint64_t FindEach(const uint8_t* codes, size_t count, uint32_t fallback, uint32_t* pixels) const {
        // In locals, which the compiler keeps in registers through the loop.
        const uint32_t* const starts = starts_.data();
        const uint64_t* const hashes = hashes_.data();
        const uint8_t* const stored = codes_.data();
        const uint32_t* const found_pixels = pixels_.data();
        const size_t length = length_;
        const uint64_t mask = mask_;
        uint64_t examined = 0;
        for (size_t i = 0; i < count; ++i, codes += length) {
            const uint64_t h = hash_(codes, length);
            size_t first = starts[h & mask];
            const size_t end = starts[(h & mask) + 1];
            if (end - first > kScanRun) {
                const Found found = _Search(first, end, h, codes, fallback);
                examined += found.examined;
                pixels[i] = found.pixel;
                continue;
            }
            // The usual lookup: a run of one or two entries.
            uint32_t pixel = fallback;
            for (; first < end; ++first) {
                ++examined;
                if (hashes[first] == h && _Same(stored + first * length, codes, length)) {
                    pixel = found_pixels[first];
                    break;
                }
            }
            pixels[i] = pixel;
        }
        return examined;
    }

    // The pixel of one code, as FindEach gives it.
    uint32_t Find(const uint8_t* code, uint32_t fallback, uint64_t& examined) const {
        uint32_t pixel;
        examined += FindEach(code, 1, fallback, &pixel);
        return pixel;
    }

    // The most codes that share one bucket.
    uint32_t LargestBucket() const { return largest_bucket_; }

private:
    // True when the `length` bytes at `a` and `b` are alike: inline, where
    // a call to memcmp would make the lookup loop save its registers. Words
    // at the end overlap the ones before them rather than go byte by byte.
    static bool _Same(const uint8_t* a, const uint8_t* b, size_t length) {
        if (length >= 8) {
            for (size_t i = 0; i + 8 < length; i += 8)
                if (_Load<uint64_t>(a + i) != _Load<uint64_t>(b + i))
                    return false;
            return _Load<uint64_t>(a + length - 8) == _Load<uint64_t>(b + length - 8);
        }
        if (length >= 4)
            return _Load<uint32_t>(a) == _Load<uint32_t>(b) &&
                   _Load<uint32_t>(a + length - 4) == _Load<uint32_t>(b + length - 4);
        for (size_t i = 0; i < length; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
    template <class Word>
    static Word _Load(const uint8_t* p) {
        Word word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }

    struct Found {
        uint32_t pixel;
        uint32_t examined;
    };

    // Find in the run [first, end) of more than kScanRun entries. Halving
    // keeps the entry the code would have within [first, first + count),
    // without a branch on the outcome, which a run of colliding codes would
    // mispredict at every step.
    __attribute__((noinline)) Found _Search(size_t first, size_t end, uint64_t h, const uint8_t* code,
                                            uint32_t fallback) const {
        uint32_t examined = 1;
        for (size_t count = end - first; count > 1; ++examined) {
            const size_t half = count / 2;
            first = _Before(first + half - 1, h, code) ? first + half : first;
            count -= half;
        }
        if (hashes_[first] == h && _Same(&codes_[first * length_], code, length_))
            return {pixels_[first], examined};
        return {fallback, examined};
    }

    // True when entry `i` is ordered before the code with hash `h`.
    bool _Before(size_t i, uint64_t h, const uint8_t* code) const {
        const uint64_t other = hashes_[i];
        bool before = other < h;
        if (other == h) // rare but for codes made to collide in all 64 bits
            before = std::memcmp(&codes_[i * length_], code, length_) < 0;
        return before;
    }

    Hash hash_;
    size_t length_ = 0;
    uint64_t mask_ = 0;
    std::vector<uint32_t> starts_;  // bucket b's run is [starts_[b], starts_[b + 1])
    std::vector<uint64_t> hashes_;  // by run, ascending by hash then code
    std::vector<uint32_t> pixels_;  // the same order
    std::vector<uint8_t> codes_;    // the same order, length_ bytes each
    uint32_t largest_bucket_ = 0;
};
