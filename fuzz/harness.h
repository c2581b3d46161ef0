// The one harness behind every plug-in's fuzz target and its CTest replay.
// It drives the plug-in through its entry points as the host does, in one of
// several feedings (how the file is split over AddData calls, and the size of
// the input window the decoder reads through), and checks that every feeding
// gives what the whole file through the default window gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzing {

struct Feeding {
    size_t chunk;  // bytes per AddData; 0: the whole file in one call
    size_t window; // input window in bytes; 0: the translator's default
};

// Every feeding a fuzz input can choose. The first is the reference: the
// whole file through the default window.
const std::vector<Feeding>& Feedings();

// The feeding a fuzz input chooses with its last byte (which stays part of
// the file, so seeds are plain image files).
Feeding Choose(const uint8_t* data, size_t size);

struct Outcome {
    int status = -1;
    std::vector<uint8_t> stream;
    std::string messages; // every diagnostic, concatenated
};

// One decode of the file by the linked plug-in's first node.
Outcome Decode(const uint8_t* data, size_t size, Feeding feeding);

// Empty when `got` (decoded with `feeding`) matches `reference` in status,
// stream and messages; otherwise what differs, for a report.
std::string Compare(const Outcome& reference, const Outcome& got, Feeding feeding);

} // namespace fuzzing
