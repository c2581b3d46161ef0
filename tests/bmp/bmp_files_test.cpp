// The real-world corpus.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/harness.h"

using support::Decoded;

namespace {

// Shared start of several refusals; the table entries add the reason in brackets and the newline.
const std::string kMs = "Sanity check of the MS header failed ";

// What each file of the suite must give: no message (decoded), the skip
// notice or the early-end line (decoded) or its refusal.
const std::map<std::string, std::vector<std::string>> kSuite = {
    {"b/badbitcount.bmp", {kMs + "(invalid type)\n"}},
    {"b/badbitssize.bmp", {}},
    {"b/baddens1.bmp", {}},
    {"b/baddens2.bmp", {}},
    {"b/badfilesize.bmp", {}},
    {"b/badheadersize.bmp", {"Unsupported header size (66 bytes)\n"}},
    {"b/badpalettesize.bmp", {"Not enough data for palette\n"}},
    {"b/badplanes.bmp", {kMs + "(invalid number of planes)\n"}},
    {"b/badrle.bmp", {"Error while parsing compressed BMP\n"}},
    {"b/badwidth.bmp", {kMs + "(invalid size)\n"}},
    {"b/pal8badindex.bmp", {}},
    {"b/reallybig.bmp", {"Unable to allocate enough memory\n"}},
    {"b/rletopdown.bmp", {kMs + "(invalid size)\n"}},
    {"b/shortfile.bmp", {"Image data ends early: 13 of 64 rows decoded\n"}},
    {"g/pal1.bmp", {}},
    {"g/pal1bg.bmp", {}},
    {"g/pal1wb.bmp", {}},
    {"g/pal4.bmp", {}},
    {"g/pal4rle.bmp", {}},
    {"g/pal8-0.bmp", {}},
    {"g/pal8.bmp", {}},
    {"g/pal8nonsquare.bmp", {}},
    {"g/pal8os2.bmp", {}},
    {"g/pal8rle.bmp", {}},
    {"g/pal8topdown.bmp", {}},
    {"g/pal8v4.bmp", {"Unsupported header size (108 bytes)\n"}},
    {"g/pal8v5.bmp", {"Unsupported header size (124 bytes)\n"}},
    {"g/pal8w124.bmp", {}},
    {"g/pal8w125.bmp", {}},
    {"g/pal8w126.bmp", {}},
    {"g/rgb16-565.bmp", {kMs + "(invalid type)\n"}},
    {"g/rgb16-565pal.bmp", {kMs + "(invalid type)\n"}},
    {"g/rgb16.bmp", {kMs + "(invalid type)\n"}},
    {"g/rgb24.bmp", {}},
    {"g/rgb24pal.bmp", {"Skiping 1024 number of bytes\n"}},
    {"g/rgb32.bmp", {}},
    {"g/rgb32bf.bmp", {kMs + "(invalid type)\n"}},
    {"q/pal1p1.bmp", {}},
    {"q/pal2.bmp", {kMs + "(invalid type)\n"}},
    {"q/pal4rletrns.bmp", {}},
    {"q/pal8offs.bmp", {"Skiping 100 number of bytes\n"}},
    {"q/pal8os2sp.bmp", {"Image data ends early: 63 of 64 rows decoded\n"}},
    {"q/pal8os2v2-16.bmp", {"Unsupported header size (16 bytes)\n"}},
    {"q/pal8os2v2.bmp", {"Unsupported header size (64 bytes)\n"}},
    {"q/pal8oversizepal.bmp", {}},
    {"q/pal8rletrns.bmp", {}},
    {"q/rgb16-231.bmp", {kMs + "(invalid type)\n"}},
    {"q/rgb24jpeg.bmp", {"Unsupported header size (124 bytes)\n"}},
    {"q/rgb24largepal.bmp", {"Skiping 1200 number of bytes\n"}},
    {"q/rgb24lprof.bmp", {"Unsupported header size (124 bytes)\n"}},
    {"q/rgb24png.bmp", {"Unsupported header size (124 bytes)\n"}},
    {"q/rgb24prof.bmp", {"Unsupported header size (124 bytes)\n"}},
    {"q/rgb32-111110.bmp", {kMs + "(invalid type)\n"}},
    {"q/rgb32bf-xbgr.bmp", {"Unsupported header size (124 bytes)\n"}},
    {"q/rgb32fakealpha.bmp", {}},
    {"q/rgb32h52.bmp", {"Unsupported header size (52 bytes)\n"}},
    {"q/rgba16-4444.bmp", {"Unsupported header size (124 bytes)\n"}},
    {"q/rgba32.bmp", {"Unsupported header size (124 bytes)\n"}},
    {"q/rgba32abf.bmp", {kMs + "(invalid type)\n"}},
    {"q/rgba32h56.bmp", {"Unsupported header size (56 bytes)\n"}},
};

// The BMP files of the other two collections.
const std::map<std::string, std::vector<std::string>> kOthers = {
    {"pillow/l2rgb_read.bmp", {kMs + "(invalid number of planes)\n"}},
    {"pillow/hopper.bmp", {"Unsupported header size (124 bytes)\n"}},
    {"pillow/hopper_emboss.bmp", {}},
    {"pillow/hopper_emboss_more.bmp", {}},
    {"pillow/hopper_rle8.bmp", {}},
    {"pillow/hopper_rle8_grayscale.bmp", {"Unsupported header size (108 bytes)\n"}},
    {"pillow/hopper_rle8_row_overflow.bmp", {}},
    {"pillow/mmap_error.bmp", {"Image data ends early: 63 of 64 rows decoded\n"}},
    {"pillow/rgb32bf-abgr.bmp", {"Unsupported header size (124 bytes)\n"}},
    {"pillow/rgb32bf-rgba.bmp", {"Unsupported header size (124 bytes)\n"}},
    {"gdk-pixbuf/fail/bug776694.bmp", {kMs + "(invalid image size)\n"}},
    {"gdk-pixbuf/fail/bug777315.bmp", {"Unsupported header size (56 bytes)\n"}},
    {"gdk-pixbuf/fail/invalid.1.bmp", {kMs + "(invalid type)\n"}},
    {"gdk-pixbuf/randomly-modified/bmp-line-overflow.bmp", {kMs + "(invalid number of planes)\n"}},
    {"gdk-pixbuf/randomly-modified/bug775242.bmp", {"Unsupported header size (108 bytes)\n"}},
    {"gdk-pixbuf/randomly-modified/decodecolormap.bmp", {"Not enough data for palette\n"}},
    {"gdk-pixbuf/randomly-modified/valid.1.bmp", {}},
    {"gdk-pixbuf/reftests/mandatory-bitmasks.bmp", {"Unsupported header size (56 bytes)\n"}},
};

// Decodes `path` in every chunking and checks the outcome against `messages`:
// a decoded file carries the whole image.
void CheckOutcome(const std::string& path, const std::vector<std::string>& messages) {
    SCOPED_TRACE(path);
    // The outcome is checked once for the file, on the result that stands for all the chunkings.
    Decoded d = support::DecodeAllChunkings("bmp", support::ReadFile(path));
    // The whole list must match: text, order, number of lines and the newline at each end.
    EXPECT_EQ(d.messages, messages);
    // The last message decides. No message, a skip notice or an early end means decoded; any other
    // text, such as "Not enough data for palette", means refused with status -1. The test for an
    // empty list comes first because back() needs an element. The prefixes must stay spelled as in
    // the tables.
    const bool decoded = messages.empty() || messages.back().rfind("Skiping", 0) == 0 ||
                         messages.back().rfind("Image data ends early", 0) == 0;
    EXPECT_EQ(d.status, decoded ? 0 : -1);
    if (decoded) {
        support::StreamView v = support::ParseStream(d.stream);
        ASSERT_TRUE(v.valid);
        // Holds for files that end early too: b/shortfile.bmp has 13 of 64 rows decoded, yet its
        // stream has the pixels of all 64. The casts keep the product out of int.
        EXPECT_EQ(v.pixels.size(), size_t(v.width) * size_t(v.height) * 4);
    }
}

// Checks both ways: every .bmp file found needs an entry in the table, and every entry under
// `prefix` needs a file.
void CheckCollection(const std::string& dir, const std::map<std::string, std::vector<std::string>>& table,
                     const std::string& prefix) {
    std::map<std::string, bool> seen;
    for (const std::string& path : support::ListFiles(dir)) {
        // The + 1 drops the slash after the directory, leaving a name such as "g/pal1.bmp".
        std::string name = path.substr(dir.size() + 1);
        // The length is tested first, since size() - 4 would wrap around for a shorter name and
        // substr would throw.
        if (name.size() < 4 || name.substr(name.size() - 4) != ".bmp")
            continue;
        // The prefix turns a name relative to its folder into the table's key: "pillow/" and
        // "hopper.bmp" give "pillow/hopper.bmp".
        auto it = table.find(prefix + name);
        if (it == table.end()) {
            // A file without an entry fails the test, but the rest of the folder is still checked.
            ADD_FAILURE() << "no expected outcome for " << path;
            continue;
        }
        seen[it->first] = true;
        CheckOutcome(path, it->second);
    }
    for (const auto& entry : table) {
        // Entries of another collection are passed over: while "pillow/" is checked, the
        // "gdk-pixbuf/" entries of the same table do not count as missing. An empty prefix selects
        // the whole table.
        if (entry.first.rfind(prefix, 0) == 0) {
            EXPECT_TRUE(seen.count(entry.first)) << "missing from the corpus: " << entry.first;
        }
    }
}

TEST(BmpCorpus, SuiteOutcomes) {
    const std::string dir = support::CorpusDir() + "/bmpsuite";
    // Without a corpus the test is skipped, not failed; GTEST_SKIP also returns, so nothing below
    // runs.
    if (support::CorpusDir().empty())
        GTEST_SKIP() << support::CorpusAbsent();
    // The suite's table has no folder of its own in its keys, hence the empty prefix.
    CheckCollection(dir, kSuite, "");
}

TEST(BmpCorpus, OtherCollections) {
    if (support::CorpusDir().empty())
        GTEST_SKIP() << support::CorpusAbsent();
    // The slash belongs to the prefix, because the names found in the folder do not start with
    // one.
    for (const std::string folder : {"pillow", "gdk-pixbuf"})
        CheckCollection(support::CorpusDir() + "/" + folder, kOthers, folder + "/");
}

// The good files decode to the suite's reference pictures. The references
// of the 8-bit files differ from their colour tables by one level in places
// (0x2B in the table, 42 in the picture), so channels agree within 1.
TEST(BmpCorpus, GoodFilesMatchReferencePictures) {
    const std::string dir = support::CorpusDir() + "/bmpsuite";
    if (support::CorpusDir().empty())
        GTEST_SKIP() << support::CorpusAbsent();
    // First the file under g/, then the picture under html/. Several files share a picture:
    // pal4rle must look like pal4, and rgb32 like rgb24.
    const std::pair<const char*, const char*> pairs[] = {
        {"pal1", "pal1"},       {"pal1bg", "pal1bg"},     {"pal1wb", "pal1"},
        {"pal4", "pal4"},       {"pal4rle", "pal4"},      {"pal8", "pal8"},
        {"pal8-0", "pal8"},     {"pal8os2", "pal8"},      {"pal8rle", "pal8"},
        {"pal8topdown", "pal8"}, {"pal8nonsquare", "pal8nonsquare-e"}, {"pal8w124", "pal8w124"},
        {"pal8w125", "pal8w125"}, {"pal8w126", "pal8w126"}, {"rgb24", "rgb24"},
        {"rgb24pal", "rgb24"},  {"rgb32", "rgb24"},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.first);
        int width = 0, height = 0;
        std::vector<uint32_t> reference;
        // A failed ASSERT ends the whole test, so the pairs after this one are not compared.
        ASSERT_TRUE(support::ReadPng(dir + "/html/" + pair.second + ".png", width, height, reference));
        Decoded d = support::Decode("bmp", support::ReadFile(dir + "/g/" + pair.first + ".bmp"));
        ASSERT_EQ(d.status, 0);
        support::StreamView v = support::ParseStream(d.stream);
        ASSERT_EQ(v.width, width);
        ASSERT_EQ(v.height, height);
        // Four stream bytes for each reference pixel; this has to hold before the loop, which
        // reads reference[i / 4] without a check of its own.
        ASSERT_EQ(v.pixels.size(), reference.size() * 4);
        size_t off = 0;
        for (size_t i = 0; i < v.pixels.size(); ++i) {
            // Picks byte i % 4 of the pixel's word, lowest first: i = 6 is pixel 1 shifted by 16,
            // its red.
            int expected = static_cast<int>(reference[i / 4] >> (8 * (i % 4)) & 0xFF); // B, G, R, A
            // Adds 1 for a byte that is off by more than one level. 0x2B is 43, so against 42 the
            // difference is 1 and is not counted.
            off += std::abs(int(v.pixels[i]) - expected) > 1;
        }
        // Counting first gives one failure for each file, with the extent of the difference,
        // instead of one for each byte.
        EXPECT_EQ(off, 0u) << "bytes differing by more than 1";
    }
}

} // namespace
