// The fuzz target over the whole host path, as the tool runs it: the
// registry loads the built plug-ins with dlopen, identifies the input read
// from a file descriptor, feeds it in the chunks the input's last byte
// chooses and drains the stream into one of the tool's sinks, the same
// byte choosing which: gathered and encoded as PNG, or written as PAM or
// raw. Each result is checked against the in-memory decode of the same
// file: the raw file holds exactly its stream, the PAM and the PNG (decoded
// again with libpng) exactly its pixels, missing rows transparent black.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "host/registry/translate.h"
#include "host/output/output_file.h"
#include "host/output/stream_sinks.h"
#include "host/png/encode.h"
#include "os/debug.h"

namespace {

// The entry point indexes this table with % 5 and takes the sink from / 5, so a size added here
// means changing both.
constexpr size_t kChunks[] = {0, 1, 7, 64, 4096};
// The entry point casts a number from 0 to 2 to this type, so the values must stay consecutive
// from 0.
enum class Sink { Png, Pam, Raw };

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "host path: %s\n", what.c_str());
    std::abort();
}

void Discard(const char*, void*) {}

const host::Registry& Plugins() {
    // Loaded once, on the first input, and kept for the life of the process: the registry is never
    // deleted, so plug-in pointers stay usable across inputs.
    static host::Registry* registry = [] {
        auto* r = new host::Registry;
        std::string error;
        // An empty registry must fail too, or no input would be identified and each run would end
        // early having checked nothing.
        if (!r->LoadDirectory(CORVINEL_PLUGIN_DIR, &error) || r->Plugins().empty())
            Fail("no plug-ins in " CORVINEL_PLUGIN_DIR ": " + error);
        os::SetDebugSink(Discard, nullptr);
        return r;
    }();
    return *registry;
}

std::vector<uint8_t> ReadBack(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        Fail("cannot read back " + path);
    uint8_t block[1 << 16];
    for (size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;)
        bytes.insert(bytes.end(), block, block + n);
    std::fclose(file);
    return bytes;
}

// The stream's pixels as RGBA rows, every announced row there: the bytes
// the stream lacks are zero (missing rows transparent black).
std::vector<uint8_t> Rgba(const uint8_t* stream, size_t size, const raw_stream::Layout& layout) {
    std::vector<uint8_t> bgra(static_cast<size_t>(layout.pixel_bytes()), 0);
    // Call this only once ParseLayout has accepted the stream: a size below the headers' would
    // wrap the subtraction. With 16 pixel bytes announced and 8 present, 8 are copied and 8 stay
    // zero; bytes beyond the announced ones are cut off.
    const size_t present = std::min(bgra.size(), size - raw_stream::kHeadersBytes);
    std::memcpy(bgra.data(), stream + raw_stream::kHeadersBytes, present);
    for (size_t i = 0; i < bgra.size(); i += 4)
        std::swap(bgra[i], bgra[i + 2]);
    return bgra;
}

// Matches the encoder's output callback. `context` is the vector to append to, and returning true
// lets the encoder go on.
bool Collect(const uint8_t* data, size_t size, void* context) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), data, data + size);
    return true;
}

// Byte equality with the reference comes first, so the later steps can take layout and pixels from
// the gathered stream alone.
void CheckPng(const host::ByteBuffer& stream, const host::TranslateResult& reference) {
    if (stream.size() != reference.stream.size() ||
        std::memcmp(stream.data(), reference.stream.data(), stream.size()) != 0)
        Fail("the gathered stream differs from the in-memory one");
    tool::StreamLayout layout;
    std::string error;
    // Without a sound layout there is no picture to encode, and the equality above is all that can
    // be asked.
    if (!tool::ParseLayout(stream.data(), stream.size(), layout, &error))
        return;
    tool::PixelImage image;
    image.pixels = stream.data() + raw_stream::kHeadersBytes;
    // A short stream leaves this below the full pixel size, and the encoder has to supply the
    // rest, which the comparison with Rgba's zero-filled copy then checks.
    image.present_bytes = std::min<size_t>(stream.size() - raw_stream::kHeadersBytes, layout.pixel_bytes());
    image.width = layout.width;
    image.height = layout.height;
    image.threads = 2;
    std::vector<uint8_t> png;
    if (!tool::EncodePng(image, Collect, &png, &error))
        Fail("PNG encoding failed: " + error);
    png_image decoded;
    std::memset(&decoded, 0, sizeof decoded);
    // libpng's simplified reader wants the structure zeroed and its version set before the first
    // call.
    decoded.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&decoded, png.data(), png.size()))
        Fail(std::string("the PNG does not read back: ") + decoded.message);
    // Set after the begin call, which fills in the file's own format, and before PNG_IMAGE_SIZE,
    // which computes the buffer size from it.
    decoded.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(decoded));
    // The size is compared before any pixel is decoded. A row stride of 0 means rows without
    // padding, the arrangement Rgba returns.
    if (decoded.width != static_cast<png_uint_32>(layout.width) ||
        decoded.height != static_cast<png_uint_32>(layout.height) ||
        !png_image_finish_read(&decoded, nullptr, pixels.data(), 0, nullptr))
        Fail("the PNG has another size or does not decode");
    if (pixels != Rgba(stream.data(), stream.size(), layout))
        Fail("the PNG's pixels are not the stream's");
}

// Needs the output committed to `path` and a reference decode that succeeded.
void CheckFile(Sink sink, const std::string& path, const host::TranslateResult& reference) {
    const std::vector<uint8_t> written = ReadBack(path);
    const uint8_t* stream = reference.stream.data();
    const size_t size = reference.stream.size();
    if (sink == Sink::Raw) {
        // Lengths are compared first, so memcmp runs only over two ranges of `size` bytes.
        if (written.size() != size || std::memcmp(written.data(), stream, size) != 0)
            Fail("the raw file is not the stream");
        return;
    }
    tool::StreamLayout layout;
    std::string error;
    if (!tool::ParseLayout(stream, size, layout, &error))
        return;
    char header[128];
    // This must stay byte for byte the header WritePamHeader produces; a change to one needs the
    // same change in the other.
    const int n = std::snprintf(header, sizeof header,
                                "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", layout.width,
                                layout.height);
    std::vector<uint8_t> expected(header, header + n);
    const std::vector<uint8_t> rgba = Rgba(stream, size, layout);
    expected.insert(expected.end(), rgba.begin(), rgba.end());
    // The whole file is compared, so a surplus byte at the end fails as well as a wrong pixel.
    if (written != expected)
        Fail("the PAM file is not the stream's pixels");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const host::Registry& registry = Plugins();
    // Byte 38 gives chunk index 38 % 5 = 3 (64 bytes) and sink 38 / 5 % 3 = 1 (Pam). An empty
    // input takes chunk 0 and Png.
    const unsigned choice = size ? data[size - 1] : 0;
    const size_t chunk = kChunks[choice % 5];
    const Sink sink = static_cast<Sink>(choice / 5 % 3);

    // The input as the tool reads it: from a file descriptor.
    const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0)
        Fail("memfd_create");
    // write may accept fewer bytes than asked, so it is repeated from where it stopped.
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            Fail("cannot write the input");
        done += static_cast<size_t>(n);
    }
    // Writing left the descriptor's offset at the end; the reader has to start from the first
    // byte.
    lseek(fd, 0, SEEK_SET);
    host::InputReader input(fd);
    const host::Plugin* plugin = registry.Identify(input);
    // Both calls ask the same registry, so comparing the pointers is enough, and two nulls count
    // as agreement.
    if (plugin != registry.Identify(data, size))
        Fail("identification from the descriptor differs from the one in memory");
    if (!plugin) {
        close(fd);
        return 0;
    }
    host::TranslateResult reference;
    host::Translate(*plugin, data, size, 0, reference);

    host::TranslateResult result;
    if (sink == Sink::Png) {
        host::ByteBuffer stream;
        host::BufferSink gather(stream);
        host::Translate(*plugin, input, chunk, gather, result);
        // Status and messages must agree for failed decodes too; the picture is checked only when
        // the status is 0.
        if (result.status != reference.status || result.messages != reference.messages)
            Fail("the host path decodes otherwise than the in-memory one");
        if (result.status == 0)
            CheckPng(stream, reference);
    } else {
        // The process id keeps fuzzing processes running side by side from writing to one
        // another's file.
        static const std::string path = "/tmp/corvinel-fuzz-host-" + std::to_string(getpid());
        {
            // The enclosing block destroys `out` before CheckFile opens the path. After a failed
            // decode nothing is committed and the file check is skipped.
            tool::OutputFile out(path);
            if (!out.Open())
                Fail(out.error());
            if (sink == Sink::Raw) {
                tool::RawSink raw(out);
                host::Translate(*plugin, input, chunk, raw, result);
            } else {
                tool::PamSink pam(out);
                host::Translate(*plugin, input, chunk, pam, result);
                std::string error;
                // Finish has to come before Commit, since the zero bytes for missing pixels are
                // written at the end of the stream. A refusal is accepted when the stream is too
                // short to hold its headers.
                if (result.status == 0 && !pam.Finish(&error) && reference.stream.size() >= raw_stream::kHeadersBytes)
                    Fail("the PAM sink refused the stream: " + error);
            }
            if (result.status != reference.status || result.messages != reference.messages)
                Fail("the host path decodes otherwise than the in-memory one");
            if (result.status == 0 && !out.Commit())
                Fail(out.error());
        }
        if (result.status == 0)
            CheckFile(sink, path, reference);
        unlink(path.c_str());
    }
    close(fd);
    return 0;
}
