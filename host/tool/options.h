// The command line's options, as parsed, and the defaults of the limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

constexpr char kName[] = "corvinel-translate";

// bench's timed runs by default.
constexpr unsigned kDefaultRuns = 5;

struct Options {
    std::vector<std::string> files;
    std::string output;
    std::string out_dir;
    std::string to;
    std::string translator;
    std::string plugins;
    uint64_t chunk = 0;
    uint32_t max_size = 0; // 0: as decoded
    unsigned jobs = 0;
    unsigned runs = kDefaultRuns;
    bool no_clobber = false;
    bool in_place = false;
    bool quiet = false;
    bool recursive = false;
    bool json = false;
    // Limits for files from anywhere (0: none).
    uint64_t max_pixels = 0;
    uint64_t max_memory = 0;
    uint64_t max_input = 0;
    double timeout = 0;
};

// The limits' defaults: a 128 Mpix image passes, and so does the memory a
// conversion of one needs (about 1.1 GiB to PNG); inputs up to 1 GiB.
constexpr uint64_t kDefaultMaxPixels = uint64_t(128) << 20;
constexpr uint64_t kDefaultMaxMemory = uint64_t(2) << 30;
constexpr uint64_t kDefaultMaxInput = uint64_t(1) << 30;

} // namespace tool
