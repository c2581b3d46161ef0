/*
 * Gives the tests their common machinery: it decodes bytes through a plug-in, takes the resulting
 * stream apart, writes and reads reference images, and runs outside programs. Decoding starts in
 * LoadPlugin, which fills one registry shared by the whole process; the bytes then go either
 * through the host's Translate or, when an input window is asked for, straight to a translator in
 * DecodeWith. Both ways end in the same Decoded record, so DecodeAllChunkings can compare them
 * field by field. Streams hold little-endian 0xAARRGGBB words, the pixel form the image readers
 * and writers use too. Scratch files live under one temporary directory per process, removed at
 * exit.
 */
#include "tests/support/harness.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>

#include <gtest/gtest.h>
#include <png.h>

#include "os/debug.h"
#include "raw_stream.h"

namespace support {

namespace {

// Built on first use and kept for the whole process, so a plug-in loaded for one test is found
// again by later ones.
host::Registry& TheRegistry() {
    static host::Registry registry;
    return registry;
}

} // namespace

// The lock covers both the lookup and the load, so two threads asking for the same new plug-in
// cannot both find it absent and load it twice. A failed load marks the running test as failed and
// gives null, which callers must check; nothing remembers the failure here, so the next call tries
// again.
const host::Plugin* LoadPlugin(const std::string& name) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    host::Registry& registry = TheRegistry();
    if (const host::Plugin* plugin = registry.Find(name))
        return plugin;
    std::string error;
    if (!registry.LoadFile(std::string(CORVINEL_PLUGIN_DIR) + "/" + name + ".so", &error)) {
        ADD_FAILURE() << "cannot load plug-in " << name << ": " << error;
        return nullptr;
    }
    return registry.Find(name);
}

// Joins the messages in order with nothing put between them, so a search can also match text that
// runs across two messages.
std::string Decoded::AllMessages() const {
    std::string all;
    for (const auto& m : messages)
        all += m;
    return all;
}

// A window of 0 means the translator's own window, and the decode takes the host's path. A missing
// plug-in gives a default Decoded, the test having already been failed by LoadPlugin.
Decoded Decode(const std::string& plugin_name, const std::vector<uint8_t>& bytes, size_t chunk, size_t window) {
    Decoded out;
    const host::Plugin* plugin = LoadPlugin(plugin_name);
    if (!plugin)
        return out;
    if (window) {
        // Every translator these plug-ins make derives from the frame's base.
        std::unique_ptr<os::Translator> translator(plugin->node->CreateTranslator());
        return DecodeWith(*static_cast<frame::TranslatorBase*>(translator.get()), bytes, chunk, window);
    }
    host::TranslateResult result;
    host::Translate(*plugin, bytes.data(), bytes.size(), chunk, result);
    out.status = result.status;
    out.out_of_memory = result.out_of_memory;
    // The stream is copied out because the result's buffer goes away when this function returns.
    out.stream.assign(result.stream.data(), result.stream.data() + result.stream.size());
    out.messages = result.messages;
    return out;
}

// Feeds the bytes in pieces, then drains the output, on the calling thread. The window has to be
// set before the first AddData to govern the whole input.
Decoded DecodeWith(frame::TranslatorBase& translator, const std::vector<uint8_t>& bytes, size_t chunk,
                   size_t window) {
    Decoded out;
    if (window)
        translator.SetInputWindowSize(window);
    // The sink writes into this call's own message list, so each decode collects its own
    // diagnostics.
    os::SetThreadDebugSink([](const char* text, void* messages) {
        static_cast<std::vector<std::string>*>(messages)->push_back(text);
    }, &out.messages);
    try {
        // Chunk 0, or one larger than the input, means a single piece. With 16 bytes and chunks of
        // 7 the pieces are 7, 7 and 2, and only the third is flagged as the last.
        const size_t piece = chunk == 0 || chunk > bytes.size() ? bytes.size() : chunk;
        size_t offset = 0;
        // The body runs at least once, so an empty input still gets one AddData of no bytes with
        // the last flag set. Feeding goes on after a refusal, and the status kept is that of the
        // final call.
        do {
            const size_t take = std::min(piece, bytes.size() - offset);
            out.status = translator.AddData(bytes.data() + offset, static_cast<uint32_t>(take),
                                            offset + take == bytes.size());
            offset += take;
        } while (offset < bytes.size());
        uint8_t block[1 << 14];
        for (int got; (got = translator.Read(block, sizeof block)) > 0;)
            out.stream.insert(out.stream.end(), block, block + got);
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported as a refusal plus its own flag, so a test can tell it
        // from a file that was refused for its contents. Bytes read before the exception stay in
        // the stream.
        out.status = -1;
        out.out_of_memory = true;
    }
    // The sink points at a local list, so it must be taken away before that list goes out of
    // scope.
    os::SetThreadDebugSink(nullptr, nullptr);
    return out;
}

// Decodes once in one piece and again in small ones, expecting status, stream and messages to be
// identical. Callers then need to check only the result returned, that of the single piece.
Decoded DecodeAllChunkings(const std::string& plugin, const std::vector<uint8_t>& bytes) {
    Decoded whole = Decode(plugin, bytes, 0);
    struct Feeding {
        size_t chunk, window;
    };
    // Single bytes split every field of a file, and sevens cut across fields of two and four bytes
    // at shifting places. The last feeding adds a window of 3, smaller than its pieces, and so is
    // the one that goes through DecodeWith.
    for (Feeding f : {Feeding{1, 0}, Feeding{7, 0}, Feeding{7, 3}}) {
        Decoded split = Decode(plugin, bytes, f.chunk, f.window);
        const std::string how = "chunks of " + std::to_string(f.chunk) +
                                (f.window ? ", window " + std::to_string(f.window) : std::string());
        EXPECT_EQ(whole.status, split.status) << how;
        // EXPECT_TRUE prints only the text given here, not the contents of two long streams.
        EXPECT_TRUE(whole.stream == split.stream) << "stream differs when fed in " << how;
        EXPECT_EQ(whole.messages, split.messages) << how;
    }
    return whole;
}

// Rows follow each other without padding: in a stream 5 wide, pixel (2, 1) is at byte (5 + 2) * 4
// = 28. A position beyond the end fails the test and reads as 0 instead of touching memory outside
// the vector.
uint32_t StreamView::Pixel(int x, int y) const {
    size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
    if (at + 4 > pixels.size()) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is not in the stream";
        return 0;
    }
    return uint32_t(pixels[at]) | uint32_t(pixels[at + 1]) << 8 | uint32_t(pixels[at + 2]) << 16 |
           uint32_t(pixels[at + 3]) << 24;
}

StreamView ParseStream(const std::vector<uint8_t>& s) {
    StreamView v;
    raw_stream::Headers h;
    if (!raw_stream::Decode(s.data(), s.size(), h))
        return v;
    frame::ToRecords(h, v.header, v.frame);
    // The right and bottom bounds are inclusive, so bounds of 0 to 299 make a width of 300.
    v.width = h.bounds.right - h.bounds.left + 1;
    v.height = h.bounds.bottom - h.bounds.top + 1;
    // Whatever follows the headers is taken as pixels, and its length is not compared with the
    // size the headers give; Pixel checks each access instead.
    v.pixels.assign(s.begin() + static_cast<long>(raw_stream::kHeadersBytes), s.end());
    v.valid = true;
    return v;
}

// Spelled out field by field, apart from the stream module the decoders
// write through, so that tests comparing with it check the layout itself.
std::vector<uint8_t> MakeStream(int32_t width, int32_t height, int32_t color_space,
                                const std::vector<uint32_t>& pixels) {
    std::vector<uint8_t> s;
    // The stream header is ten words, 40 bytes. For 300 by 200 its bounds end at 299 and 199 and
    // its row is 1200 bytes.
    PutU32(s, 40);
    PutU32(s, 0);
    PutU32(s, 0);
    PutU32(s, 0);
    PutU32(s, 0);
    PutU32(s, static_cast<uint32_t>(width - 1));
    PutU32(s, static_cast<uint32_t>(height - 1));
    PutU32(s, 1);
    PutU32(s, static_cast<uint32_t>(width * 4));
    PutU32(s, static_cast<uint32_t>(color_space));
    // The frame header is nine words, 36 bytes, with its own data size, here 240000 for 300 by
    // 200. The whole stream is then 76 + 240000 bytes.
    PutU32(s, 36);
    PutU32(s, static_cast<uint32_t>(width * 4 * height));
    PutU32(s, 0);
    PutU32(s, static_cast<uint32_t>(color_space));
    PutU32(s, static_cast<uint32_t>(width * 4));
    PutU32(s, 0);
    PutU32(s, 0);
    PutU32(s, static_cast<uint32_t>(width - 1));
    PutU32(s, static_cast<uint32_t>(height - 1));
    for (uint32_t px : pixels)
        PutU32(s, px);
    return s;
}

void PutU8(std::vector<uint8_t>& out, unsigned v) { out.push_back(static_cast<uint8_t>(v)); }
void PutU16(std::vector<uint8_t>& out, unsigned v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
// Lowest byte first whatever the host's byte order: 0x11223344 is stored as 44 33 22 11.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers that
// need the file must test for that.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
    const std::vector<uint8_t> bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The layout is four letters, width, height, then one word per pixel: 12 + 4 * n bytes. The number
// of pixels is not held to width * height, so a caller can also build a file that is too short or
// too long.
std::vector<uint8_t> TrivialBytes(int32_t width, int32_t height, const std::vector<uint32_t>& pixels) {
    std::vector<uint8_t> bytes = Bytes("TRIV");
    PutU32(bytes, static_cast<uint32_t>(width));
    PutU32(bytes, static_cast<uint32_t>(height));
    for (uint32_t p : pixels)
        PutU32(bytes, p);
    return bytes;
}

std::string TrivialFile(const std::string& dir, const std::string& name, int32_t width, int32_t height,
                        const std::vector<uint32_t>& pixels) {
    const std::string path = dir + "/" + name;
    WriteFile(path, TrivialBytes(width, height, pixels));
    return path;
}

// The values right and bottom are inclusive, one less than width and height. ASSERT_TRUE leaves
// only this function, so the caller's test goes on after an invalid stream. The colour space is
// expected to be 1, though MakeStream can write others.
void ExpectHeaders(const StreamView& v, int32_t right, int32_t bottom, int32_t bytes_per_row, int32_t data_size) {
    ASSERT_TRUE(v.valid);
    const auto rect = [](const os::IRect& r) { return std::vector<int32_t>{r.left, r.top, r.right, r.bottom}; };
    const std::vector<int32_t> bounds = {0, 0, right, bottom};
    EXPECT_EQ(v.header.header_size, 40);
    EXPECT_EQ(v.header.data_size, 0);
    EXPECT_EQ(rect(v.header.bounds), bounds);
    EXPECT_EQ(v.header.frame_count, 1);
    EXPECT_EQ(v.header.bytes_per_row, bytes_per_row);
    EXPECT_EQ(v.header.color_space, 1);
    EXPECT_EQ(v.frame.header_size, 36);
    EXPECT_EQ(v.frame.data_size, data_size);
    EXPECT_EQ(v.frame.time_stamp, 0);
    EXPECT_EQ(v.frame.color_space, 1);
    EXPECT_EQ(v.frame.bytes_per_row, bytes_per_row);
    EXPECT_EQ(rect(v.frame.frame), bounds);
}

// Pixels are 0xAARRGGBB. Ppm drops the alpha, Pam writes it after blue, and Pgm and Pbm look at
// the red byte alone, so those two suit pictures that are already grey.
void WriteNetpbm(const std::string& path, Netpbm kind, int width, int height, const std::vector<uint32_t>& pixels) {
    std::string head;
    switch (kind) {
    case Netpbm::Ppm: head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n"; break;
    case Netpbm::Pgm: head = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n"; break;
    case Netpbm::Pam:
        head = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
               "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
        break;
    case Netpbm::Pbm: head = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n"; break;
    }
    std::vector<uint8_t> bytes(head.begin(), head.end());
    if (kind == Netpbm::Pbm) {
        // Rows of whole bytes, the first pixel in the top bit.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; x += 8) {
                unsigned v = 0;
                // A set bit is black, here a red value below 128. At width 10 a row takes two
                // bytes, and the second holds two pixels in its top bits with the other six left
                // 0.
                for (int k = 0; k < 8 && x + k < width; ++k)
                    if ((pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x + k)] >> 16 & 0xFF) < 128)
                        v |= 0x80u >> k;
                bytes.push_back(static_cast<uint8_t>(v));
            }
        WriteFile(path, bytes);
        return;
    }
    for (uint32_t p : pixels) {
        const uint8_t r = static_cast<uint8_t>(p >> 16), g = static_cast<uint8_t>(p >> 8), b = static_cast<uint8_t>(p);
        if (kind == Netpbm::Pgm) {
            bytes.push_back(r);
            continue;
        }
        bytes.insert(bytes.end(), {r, g, b});
        if (kind == Netpbm::Pam)
            bytes.push_back(static_cast<uint8_t>(p >> 24));
    }
    WriteFile(path, bytes);
}

// An empty string says the corpus is not there; CorpusAbsent gives the message to go with it.
std::string CorpusDir() {
    std::string dir = CORVINEL_CORPUS_DIR;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return dir;
    return std::string();
}

std::string CorpusAbsent() { return std::string("corpus absent: ") + CORVINEL_CORPUS_DIR + " (CORVINEL_CORPUS_DIR)"; }

// Strips the directory and one slash from each path, which relies on ListFiles joining them that
// way. Files in subfolders keep their relative path, as in sub/name.
std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& f : ListFiles(dir))
        names.push_back(f.substr(dir.size() + 1));
    return names;
}

// Walks the tree with a list of directories still to visit. A directory that cannot be opened adds
// nothing, so a missing one gives an empty list.
std::vector<std::string> ListFiles(const std::string& dir) {
    std::vector<std::string> files;
    std::vector<std::string> pending{dir};
    while (!pending.empty()) {
        std::string here = pending.back();
        pending.pop_back();
        DIR* d = opendir(here.c_str());
        if (!d)
            continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path = here + "/" + name;
            struct stat st;
            // As stat follows links, a link counts as what it points to, and a dangling one is
            // skipped.
            if (stat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode))
                pending.push_back(path);
            else if (S_ISREG(st.st_mode))
                files.push_back(path);
        }
        closedir(d);
    }
    // readdir promises no order; sorting makes test runs and their output repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

bool HaveProgram(const std::string& program) {
    return Run("command -v '" + program + "' >/dev/null 2>&1") == 0;
}

// The answer is cached, so Python starts at most once for this check in a process.
bool HavePillow() {
    static const bool have = Run("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
    return have;
}

// Gives the command's exit code, or 128 plus the signal number if it was killed, as shells do:
// signal 11 gives 139. The value -1 means that no child process could be started or waited for.
int Run(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each call gives a new numbered directory under a base made on the first call.
std::string TempDir() {
    static std::string base = [] {
        char pattern[] = "/tmp/corvinel-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        std::string dir = made ? made : "/tmp";
        // Removal is registered only for a directory mkdtemp made, so the fallback /tmp itself is
        // never deleted. The string is static because a handler for atexit can capture nothing,
        // and as it is built before the handler is registered, it is destroyed only after the
        // handler has run.
        if (made) {
            static std::string to_remove;
            to_remove = dir;
            std::atexit([] { Run("rm -rf '" + to_remove + "'"); });
        }
        return dir;
    }();
    static int counter = 0;
    std::string dir = base + "/" + std::to_string(++counter);
    mkdir(dir.c_str(), 0700);
    return dir;
}

// Reads the raw forms P4 to P7 into 0xAARRGGBB pixels. On false the outputs may already have been
// changed, since the size is stored before the pixel data is checked, so callers must not use them
// then.
bool ReadNetpbm(const std::string& path, int& width, int& height, std::vector<uint32_t>& pixels) {
    std::vector<uint8_t> data = ReadFile(path);
    size_t pos = 0;
    // Comments may stand between header numbers, and several can follow one another, hence the
    // outer loop.
    auto skip_space = [&] {
        for (;;) {
            while (pos < data.size() && isspace(data[pos]))
                ++pos;
            if (pos < data.size() && data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n')
                    ++pos;
                continue;
            }
            return;
        }
    };
    auto number = [&](long& v) {
        skip_space();
        if (pos >= data.size() || !isdigit(data[pos]))
            return false;
        v = 0;
        while (pos < data.size() && isdigit(data[pos]))
            v = v * 10 + (data[pos++] - '0');
        return true;
    };
    if (data.size() < 3 || data[0] != 'P')
        return false;
    char kind = static_cast<char>(data[1]);
    pos = 2;
    long w = 0, h = 0, maxval = 0, depth = 0;
    if (kind == '7') {
        // PAM: WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE lines up to ENDHDR.
        std::string header(data.begin(), data.end());
        size_t end = header.find("ENDHDR\n");
        if (end == std::string::npos)
            return false;
        std::istringstream lines(header.substr(3, end - 3));
        std::string key;
        while (lines >> key) {
            // Lines with other keys, such as TUPLTYPE, are passed over; the depth alone decides
            // what the samples mean.
            if (key == "WIDTH") lines >> w;
            else if (key == "HEIGHT") lines >> h;
            else if (key == "DEPTH") lines >> depth;
            else if (key == "MAXVAL") lines >> maxval;
            else lines.ignore(1 << 20, '\n');
        }
        pos = end + 7;
    } else if (kind == '5' || kind == '6' || kind == '4') {
        if (!number(w) || !number(h))
            return false;
        if (kind != '4' && !number(maxval))
            return false;
        // Exactly one whitespace byte ends the header. Skipping more would swallow pixel data
        // whose first bytes happen to equal a space or a newline.
        ++pos;
        depth = kind == '6' ? 3 : 1;
    } else {
        return false;
    }
    // A maxval above 255 would mean samples of two bytes, which the loop below does not read. P4
    // has no maxval, so it is exempt.
    if (w <= 0 || h <= 0 || (kind != '4' && (maxval <= 0 || maxval > 255)))
        return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    pixels.assign(static_cast<size_t>(w * h), 0);
    if (kind == '4') {
        size_t row_bytes = static_cast<size_t>((w + 7) / 8);
        if (data.size() < pos + row_bytes * static_cast<size_t>(h))
            return false;
        for (long y = 0; y < h; ++y)
            for (long x = 0; x < w; ++x) {
                // Pixel 9 of a row is in byte 1 under mask 0x40, the packing WriteNetpbm uses.
                bool black = data[pos + static_cast<size_t>(y) * row_bytes + static_cast<size_t>(x / 8)] & (0x80 >> (x % 8));
                pixels[static_cast<size_t>(y * w + x)] = black ? 0xFF000000u : 0xFFFFFFFFu;
            }
        return true;
    }
    size_t need = static_cast<size_t>(w * h * depth);
    if (data.size() < pos + need)
        return false;
    for (long i = 0; i < w * h; ++i) {
        const uint8_t* p = &data[pos + static_cast<size_t>(i * depth)];
        // Stretches samples to 0..255, rounding down: with maxval 15 a 7 becomes 119, and with
        // maxval 255 nothing changes.
        auto scale = [&](uint8_t v) { return static_cast<uint32_t>(v * 255 / maxval); };
        uint32_t r, g, b, a = 255;
        // Depth 3 is RGB and 4 adds alpha; 1 is grey and 2 is grey with alpha. Alpha stays 255
        // where the file has none.
        if (depth >= 3) {
            r = scale(p[0]); g = scale(p[1]); b = scale(p[2]);
            if (depth == 4) a = scale(p[3]);
        } else {
            r = g = b = scale(p[0]);
            if (depth == 2) a = scale(p[1]);
        }
        pixels[static_cast<size_t>(i)] = a << 24 | r << 16 | g << 8 | b;
    }
    return true;
}

// libpng's simplified interface converts every PNG kind to the format set here, so palette, grey
// and 16-bit files all arrive as 8-bit BGRA. The format must be set between the two calls, and the
// row stride of 0 asks for rows without padding.
bool ReadPng(const std::string& path, int& width, int& height, std::vector<uint32_t>& pixels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_BGRA; // 0xAARRGGBB in little-endian words
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    return png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
}

// The text in before stands directly ahead of the tool, so it can set variables or name a wrapper
// program. Both it and args are left unquoted for the shell to split, while the plug-in path is
// quoted.
ToolRun RunTool(const std::string& before, const std::string& args, const std::string& plugins,
                const std::string& stdin_from) {
    const std::string dir = TempDir();
    const std::string command = before + " '" + std::string(CORVINEL_TOOL) + "' " + args + " --plugins '" + plugins +
                                "' >'" + dir + "/stdout' 2>'" + dir + "/stderr' < " + stdin_from + "\n";
    // Running the command from a script file spares it a second round of quoting. The tool is the
    // script's last command, so its exit status becomes the status of the run.
    WriteFile(dir + "/run.sh", std::vector<uint8_t>(command.begin(), command.end()));
    ToolRun run;
    run.status = Run("bash '" + dir + "/run.sh'");
    auto out = ReadFile(dir + "/stdout"), err = ReadFile(dir + "/stderr");
    run.out.assign(out.begin(), out.end());
    run.err.assign(err.begin(), err.end());
    return run;
}

} // namespace support
