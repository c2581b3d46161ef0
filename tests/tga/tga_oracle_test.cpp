// The tga plug-in against independent decoders: the real-world files of the
// corpus decode to what Pillow or their reference PNG shows (the stream's
// alpha rules applied). Files of independent encoders are in
// tests/differential.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/tga_builder.h"

namespace {

using support::DecodeAllChunkings;
using support::HavePillow;
using support::TgaKeepsAlpha;

// 5-bit channels: the file's 16-bit values, which other decoders widen
// differently.
bool FiveBitChannels(const std::vector<uint8_t>& file) {
    const unsigned type = file[2] & ~8u;
    return (type == 2 && file[16] == 16) || (type == 1 && (file[7] == 15 || file[7] == 16));
}

// Compares a decoded stream with reference pixels (0xAARRGGBB). Where the
// reference is fully transparent only the alpha is compared.
void ExpectMatches(const std::string& what, const support::Decoded& d, int w, int h,
                   const std::vector<uint32_t>& reference, bool keeps_alpha, bool five_bit) {
    ASSERT_EQ(d.status, 0) << what << ": " << d.AllMessages();
    support::StreamView v = support::ParseStream(d.stream);
    ASSERT_TRUE(v.valid) << what;
    ASSERT_EQ(v.width, w) << what;
    ASSERT_EQ(v.height, h) << what;
    ASSERT_EQ(v.pixels.size(), size_t(w) * size_t(h) * 4) << what;
    ASSERT_EQ(reference.size(), size_t(w) * size_t(h)) << what;
    int mismatches = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t ref = reference[size_t(y) * size_t(w) + size_t(x)];
            const uint32_t got = v.Pixel(x, y);
            uint32_t want_alpha = keeps_alpha ? ref >> 24 : 255;
            uint32_t rgb_mask = five_bit ? 0xF8F8F8u : 0xFFFFFFu;
            bool ok = (got >> 24) == want_alpha;
            if (ref >> 24 != 0 || !keeps_alpha)
                ok = ok && (got & rgb_mask) == (ref & rgb_mask);
            if (!ok && ++mismatches <= 3)
                ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") is " << std::hex << got
                              << ", expected " << ref;
        }
    EXPECT_EQ(mismatches, 0) << what;
}

// Pixels of a netpbm file; for PAM with alpha, the alpha as stored.
std::vector<uint32_t> ReadPixels(const std::string& path, int& w, int& h) {
    std::vector<uint32_t> pixels;
    EXPECT_TRUE(support::ReadNetpbm(path, w, h, pixels)) << path;
    return pixels;
}

// Pillow's decode of a file as 0xAARRGGBB pixels; false when Pillow refuses it.
bool PillowPixels(const std::string& path, int& w, int& h, std::vector<uint32_t>& pixels) {
    static int count = 0;
    const std::string dir = support::TempDir();
    const std::string pam = dir + "/" + std::to_string(count++) + ".pam";
    const std::string script =
        "from PIL import Image\nimport sys\nim = Image.open(sys.argv[1]).convert('RGBA')\n"
        "f = open(sys.argv[2], 'wb')\n"
        "f.write(b'P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH 4\\nMAXVAL 255\\nTUPLTYPE RGB_ALPHA\\nENDHDR\\n' % im.size)\n"
        "f.write(im.tobytes())\n";
    support::WriteFile(dir + "/convert.py", std::vector<uint8_t>(script.begin(), script.end()));
    if (support::Run("/usr/bin/python3 '" + dir + "/convert.py' '" + path + "' '" + pam + "' 2>/dev/null") != 0)
        return false;
    pixels = ReadPixels(pam, w, h);
    return true;
}


using support::ReadPng;

bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

TEST(TgaCorpus, PillowFilesMatchPillow) {
    const std::string corpus = support::CorpusDir();
    if (corpus.empty()) {
        GTEST_SKIP() << support::CorpusAbsent();
    }
    const bool pillow = HavePillow();
    int compared = 0, files = 0;
    for (const std::string& f : support::ListFiles(corpus + "/pillow")) {
        if (!EndsWith(f, ".tga"))
            continue;
        SCOPED_TRACE(f);
        ++files;
        std::vector<uint8_t> file = support::ReadFile(f);
        support::Decoded d = DecodeAllChunkings("tga", file);
        if (EndsWith(f, "/p_8.tga")) {
            // Its colour map announces 8-bit entries.
            EXPECT_EQ(d.status, -1);
            EXPECT_EQ(d.AllMessages(), "Unexpected bitdepth for colourmap entries\n");
            continue;
        }
        // Every other one decodes; short pixel data included.
        ASSERT_EQ(d.status, 0) << d.AllMessages();
        int w = 0, h = 0;
        std::vector<uint32_t> reference;
        if (!pillow || !PillowPixels(f, w, h, reference))
            continue; // Pillow refuses the truncated file: ours need only end cleanly
        ExpectMatches(f, d, w, h, reference, TgaKeepsAlpha(file), FiveBitChannels(file));
        ++compared;
    }
    EXPECT_GE(files, 35);
    if (pillow) {
        EXPECT_GE(compared, 30);
    }
}

// The picture in every origin and depth: each file of one reference group
// decodes to the same stream, and to what Pillow makes of it. Three files
// come with their own reference picture.
TEST(TgaCorpus, GdkPixbufReftests) {
    const std::string corpus = support::CorpusDir();
    if (corpus.empty()) {
        GTEST_SKIP() << support::CorpusAbsent();
    }
    const bool pillow = HavePillow();
    std::map<std::string, std::vector<uint8_t>> group_stream;
    int files = 0;
    for (const std::string& f : support::ListFiles(corpus + "/gdk-pixbuf/reftests")) {
        if (!EndsWith(f, ".tga") && !EndsWith(f, ".tga.disabled"))
            continue;
        SCOPED_TRACE(f);
        ++files;
        std::vector<uint8_t> file = support::ReadFile(f);
        support::Decoded d = DecodeAllChunkings("tga", file);
        ASSERT_EQ(d.status, 0) << d.AllMessages();
        const std::string ref = f.substr(0, f.rfind(".tga")) + ".tga.ref.png";
        std::vector<uint8_t> ref_bytes = support::ReadFile(ref);
        int w = 0, h = 0;
        std::vector<uint32_t> reference;
        if (ref_bytes.size() > 8 && ref_bytes[0] == 0x89) {
            ASSERT_TRUE(ReadPng(ref, w, h, reference));
            if (EndsWith(f, "colormap-too-small.tga.disabled")) {
                // Its reference shows indices beyond the colour map as
                // transparent; ours are opaque black.
                for (uint32_t& p : reference)
                    if (p == 0)
                        p = 0xFF000000u;
            }
            ExpectMatches(f, d, w, h, reference, TgaKeepsAlpha(file), false);
            continue;
        }
        // A reference that names its group's picture.
        const std::string group(ref_bytes.begin(), ref_bytes.end());
        auto known = group_stream.emplace(group, d.stream);
        if (!known.second) {
            EXPECT_TRUE(known.first->second == d.stream) << "differs from the others of " << group;
        }
        if (pillow && PillowPixels(f, w, h, reference))
            ExpectMatches(f, d, w, h, reference, TgaKeepsAlpha(file), FiveBitChannels(file));
    }
    EXPECT_GE(files, 40);
}

// Files that crashed or hung other decoders, and mutated files: each ends
// with a stream or a refusal with one of the format's messages.
TEST(TgaCorpus, HostileFilesEndCleanly) {
    const std::string corpus = support::CorpusDir();
    if (corpus.empty()) {
        GTEST_SKIP() << support::CorpusAbsent();
    }
    struct Expected {
        const char* file;
        int status;
        const char* message;
    } expected[] = {
        {"fail/empty-file.tga", -1, "Unable to read image header\n"},
        {"fail/overflow.tga", -1, "Unable to allocate enough memory\n"},
        // Colour-mapped without a map: opaque black; its data ends after one
        // row, the rows after it are missing.
        {"fail/DoS.tga", 0, "Image data ends early: 1 of 11 rows decoded\n"},
        {"fail/colormap-image-without-colormap.tga", 0, ""},    // the same
        // A header only: every pixel missing.
        {"fail/androstanRezeptor.tga", 0, "Image data ends early: 0 of 842 rows decoded\n"},
        {"randomly-modified/valid.1.tga", 0, ""},
        {"randomly-modified/valid.2.tga", 0, ""},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.file);
        support::Decoded d = DecodeAllChunkings("tga", support::ReadFile(corpus + "/gdk-pixbuf/" + e.file));
        EXPECT_EQ(d.status, e.status);
        EXPECT_EQ(d.AllMessages(), e.message);
        if (e.status == 0) {
            support::StreamView v = support::ParseStream(d.stream);
            EXPECT_EQ(v.pixels.size(), size_t(v.width) * size_t(v.height) * 4);
        } else {
            EXPECT_TRUE(d.stream.empty());
        }
    }
}

} // namespace
