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

    // The pixel of the `length`-byte code at `code`, or `fallback` when the
    // index has no such code. Adds the number of entries it examined to
    // `examined`.
    uint32_t Find(const uint8_t* code, uint32_t fallback, uint64_t& examined) const {
        const uint64_t h = hash_(code, length_);
        const size_t bucket = h & mask_;
        size_t first = starts_[bucket];
        const size_t end = starts_[bucket + 1];
        if (end - first <= kScanRun) {
            for (; first < end; ++first) {
                ++examined;
                if (hashes_[first] == h && std::memcmp(&codes_[first * length_], code, length_) == 0)
                    return pixels_[first];
            }
            return fallback;
        }
        // The first entry of the run not ordered before (h, code): halving
        // without a branch on the outcome, which a run of colliding codes
        // would mispredict at every step.
        for (size_t count = end - first; count > 1;) {
            const size_t half = count / 2;
            ++examined;
            first = _Before(first + half - 1, h, code) ? first + half : first;
            count -= half;
        }
        ++examined;
        first += _Before(first, h, code);
        if (first < end && hashes_[first] == h && std::memcmp(&codes_[first * length_], code, length_) == 0)
            return pixels_[first];
        return fallback;
    }

    // The most codes that share one bucket.
    uint32_t LargestBucket() const { return largest_bucket_; }

private:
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
