// What every test suite needs to drive a plug-in the way the host does:
// load it from the build's plug-in folder with dlopen, decode bytes in
// chosen chunk sizes, pick the raw stream apart, and find the real-world
// corpus and third-party encoders when they are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame.h"
#include "host/registry/translate.h"

// Set in builds under the address sanitizer, whose shadow memory rules out
// tests that run the tool within a small address space.
#if defined(__SANITIZE_ADDRESS__)
#define CORVINEL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVINEL_UNDER_ASAN 1
#endif
#endif

// Set in builds under the thread sanitizer, whose allocator is beyond a
// memory limit's reach too.
#if defined(__SANITIZE_THREAD__)
#define CORVINEL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVINEL_UNDER_TSAN 1
#endif
#endif

namespace support {

// The plug-in NAME from the build's plug-in folder (loaded once per process).
// Fails the test (and returns null) when it cannot be loaded.
const host::Plugin* LoadPlugin(const std::string& name);

struct Decoded {
    int status = -1;
    bool out_of_memory = false;
    std::vector<uint8_t> stream;
    std::vector<std::string> messages; // dbprintf texts, exactly as printed

    std::string AllMessages() const; // concatenated
};

// Decodes through the plug-in's entry points, `chunk` bytes per AddData
// (0: all at once), through an input window of `window` bytes (0: the
// translator's default, decoded by the host's own Translate).
Decoded Decode(const std::string& plugin, const std::vector<uint8_t>& bytes, size_t chunk = 0, size_t window = 0);

// Decodes with a fresh translator the test made itself (a white-box test's
// own class, or one from a node), `chunk` bytes per AddData (0: all at once)
// and reading through an input window of `window` bytes (0: its default).
// Messages are captured; a failed allocation sets out_of_memory.
Decoded DecodeWith(frame::TranslatorBase& translator, const std::vector<uint8_t>& bytes, size_t chunk = 0,
                   size_t window = 0);

// Decodes whole, in 1-byte and in 7-byte chunks, and in 7-byte chunks
// through a 3-byte input window; adds a test failure unless all give the
// same status, stream and messages. Returns the whole one.
Decoded DecodeAllChunkings(const std::string& plugin, const std::vector<uint8_t>& bytes);

// The two headers, as the host's records, and the pixels of a raw bitmap
// stream.
struct StreamView {
    bool valid = false;        // both headers present; the records are set only then
    os::BitmapHeader header;   // the bitmap header
    os::BitmapFrameHeader frame; // the frame header
    int32_t width = 0, height = 0; // from the bounds
    std::vector<uint8_t> pixels;   // everything after the 76 header bytes

    // BGRA of pixel (x, y); requires the pixel to be present.
    uint32_t Pixel(int x, int y) const; // 0xAARRGGBB
};
StreamView ParseStream(const std::vector<uint8_t>& stream);
// Adds a test failure unless both headers are those of a one-frame stream in
// colour space 1 whose bounds (and frame) are (0, 0, right, bottom) with
// `bytes_per_row`, and the frame header's data size is `data_size`.
void ExpectHeaders(const StreamView& v, int32_t right, int32_t bottom, int32_t bytes_per_row, int32_t data_size);

// The stream a decoder must produce for a width x height image whose pixels
// are given as 0xAARRGGBB values, top row first.
std::vector<uint8_t> MakeStream(int32_t width, int32_t height, int32_t color_space,
                                const std::vector<uint32_t>& pixels);

// Little-endian byte builders for fixtures.
void PutU8(std::vector<uint8_t>& out, unsigned v);
void PutU16(std::vector<uint8_t>& out, unsigned v);
void PutU32(std::vector<uint8_t>& out, uint32_t v);
std::vector<uint8_t> Bytes(const std::string& text);

std::vector<uint8_t> ReadFile(const std::string& path);
std::string ReadText(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// A file of the test-only trivial plug-in's format: "TRIV", width, height
// (little-endian 32-bit), then the given pixels as 32-bit BGRA words.
std::vector<uint8_t> TrivialBytes(int32_t width, int32_t height, const std::vector<uint32_t>& pixels);
// A fixture with the test-only trivial plug-in loaded into `registry`.
class TrivialPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(registry.LoadFile(std::string(CORVINEL_TEST_PLUGIN_DIR) + "/trivial.so", &error)) << error;
        plugin = registry.Find("trivial");
        ASSERT_NE(plugin, nullptr);
    }

    host::Registry registry;
    const host::Plugin* plugin = nullptr;
};
// Writes one as DIR/NAME; returns its path.
std::string TrivialFile(const std::string& dir, const std::string& name, int32_t width, int32_t height,
                        const std::vector<uint32_t>& pixels);

// The real-world corpus (the CMake cache variable CORVINEL_CORPUS_DIR,
// ../shared/corpus beside the source tree by default); empty when absent.
std::string CorpusDir();
// Why the corpus tests skip: "corpus absent: DIR", DIR being the folder the
// build was configured with (CORVINEL_CORPUS_DIR).
std::string CorpusAbsent();
// Every regular file below `dir` (recursively), sorted.
std::vector<std::string> ListFiles(const std::string& dir);
// The same, as paths relative to `dir`.
std::vector<std::string> NamesIn(const std::string& dir);

// True when `program` is on PATH (third-party encoders for differential tests).
bool HaveProgram(const std::string& program);
// True when /usr/bin/python3 has Pillow (checked once).
bool HavePillow();
// Runs a shell command; returns its exit status.
int Run(const std::string& command);
// A fresh temporary folder for this test, removed at exit.
std::string TempDir();

// What a run of the tool printed, and its exit status.
struct ToolRun {
    int status = -1;
    std::string out, err;
};
// Runs the tool under bash with `args` (shell words) and --plugins `plugins`,
// `before` (variables, a ulimit, a command and ';') ahead of it and standard
// input from `stdin_from` (a redirection source: a quoted path, or <(...)).
// The command is written to a script, so its words need no more quoting.
ToolRun RunTool(const std::string& before, const std::string& args, const std::string& plugins,
                const std::string& stdin_from = "/dev/null");

// Reads a binary PPM/PGM/PAM (netpbm) file into 0xAARRGGBB pixels.
bool ReadNetpbm(const std::string& path, int& width, int& height, std::vector<uint32_t>& pixels);

// Writes 0xAARRGGBB pixels as a binary PPM (colour, alpha dropped), PGM
// (grey: the red channel), PAM (RGB_ALPHA) or PBM (black where the red
// channel is below 128), for the third-party encoders.
enum class Netpbm { Ppm, Pgm, Pam, Pbm };
void WriteNetpbm(const std::string& path, Netpbm kind, int width, int height, const std::vector<uint32_t>& pixels);

// Reads a PNG (any colour type, through libpng) into 0xAARRGGBB pixels.
bool ReadPng(const std::string& path, int& width, int& height, std::vector<uint32_t>& pixels);

} // namespace support
