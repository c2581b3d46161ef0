// Identification, the file header and its checks, the input staging and the
// run-length decoding of one scanline.
#include "pcx.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "os/debug.h"

namespace {

constexpr int kHeaderSize = 128;

// Copies bytes from [s, end) to d up to the first run byte (top two bits
// set); returns where it stopped.
const uint8_t* CopyLiterals(const uint8_t* s, const uint8_t* end, unsigned char* d) {
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
    while (end - s >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        int runs = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top), top));
        if (runs) {
            size_t n = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(runs)));
            std::memcpy(d, s, n);
            return s + n;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        s += 16;
        d += 16;
    }
#endif
    while (s < end && *s < 0xC0)
        *d++ = *s++;
    return s;
}

// Stores `n` bytes `value` at d; `room` (at least n) bytes from d may be
// written, so a short run can be one wide store whose excess is
// overwritten by what follows in the plane.
inline void FillRun(unsigned char* d, uint8_t value, unsigned int n, unsigned int room) {
#if defined(__SSE2__)
    if (room >= 64) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), v);
        return;
    }
#else
    (void)room;
#endif
    std::memset(d, value, n);
}

const uint8_t* SkipLiterals(const uint8_t* s, const uint8_t* end) {
    while (s < end && *s < 0xC0)
        ++s;
    return s;
}

} // namespace

int PCXTransNode::Identify(const os::String&, const os::String&, const void* data, int len) {
    if (len <= 2)
        return -1;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    return p[0] == 10 && p[1] <= 5 && p[2] == 1 ? 0 : -2;
}

uint16_t PCXTrans::_ConvertTo16bit(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

int16_t PCXTrans::_ConvertTo16bitSigned(const unsigned char* p) {
    uint16_t u = _ConvertTo16bit(p);
    return static_cast<int16_t>(u >= 0x8000 ? static_cast<int>(u) - 0x10000 : static_cast<int>(u));
}

int PCXTrans::_TranslatePCX() {
    unsigned char raw[kHeaderSize];
    if (input_buffer.Read(raw, kHeaderSize) != kHeaderSize) {
        dbprintf("Unvalid header (wrong size)\n");
        return -1;
    }

    s_pcxheader header;
    header.manufacturer = raw[0];
    header.version = raw[1];
    header.encoding = raw[2];
    header.bits_per_pixel = raw[3];
    header.xmin = _ConvertTo16bitSigned(raw + 4);
    header.ymin = _ConvertTo16bitSigned(raw + 6);
    header.xmax = _ConvertTo16bitSigned(raw + 8);
    header.ymax = _ConvertTo16bitSigned(raw + 10);
    header.hdpi = _ConvertTo16bit(raw + 12);
    header.vdpi = _ConvertTo16bit(raw + 14);
    std::memcpy(header.header_palette, raw + 16, sizeof header.header_palette);
    header.reserved = raw[64];
    header.planes = raw[65];
    header.bytes_per_line = _ConvertTo16bit(raw + 66);
    header.palette_info = _ConvertTo16bit(raw + 68);
    header.hscreen_size = _ConvertTo16bit(raw + 70);
    header.vscreen_size = _ConvertTo16bit(raw + 72);
    std::memcpy(header.filler, raw + 74, sizeof header.filler);
    // At most 65536 either way, so 32 bits hold them.
    header.width = int32_t(header.xmax) - int32_t(header.xmin) + 1;
    header.height = int32_t(header.ymax) - int32_t(header.ymin) + 1;

    // Version 5 stores 24-bit colour as three 8-bit planes.
    if (header.version == 5 && header.bits_per_pixel == 8 && header.planes == 3)
        header.bits_per_pixel = 24;

    // Zero and negative sizes alike: an edge before the opposite edge leaves
    // no image to decode.
    const frame::ImageSize size = frame::CheckImageSize(header.width, header.height);
    if (size.check() == frame::SizeCheck::Invalid) {
        dbprintf("Sanity check of the header failed (invalid size)\n");
        return -1;
    }

    bool planes_ok;
    switch (header.bits_per_pixel) {
    case 1:
        planes_ok = header.planes >= 1 && header.planes <= 4;
        break;
    case 2:
    case 4:
    case 8:
        planes_ok = header.planes == 1;
        break;
    case 24:
        planes_ok = header.planes >= 1;
        break;
    default:
        dbprintf("Sanity check of the header failed (unsupported BPP)\n");
        return -1;
    }
    // A scanline of no bytes consumes no input: such a header would turn 128
    // bytes into an image of any size.
    if (!planes_ok || header.bytes_per_line == 0) {
        dbprintf("Sanity check of the header failed (invalid size)\n");
        return -1;
    }
    if (size.check() == frame::SizeCheck::TooLarge) {
        dbprintf("Unable to allocate enough memory\n");
        return -1;
    }

    os::IRect bounds;
    bounds.left = header.xmin;
    bounds.top = header.ymin;
    bounds.right = header.xmax;
    bounds.bottom = header.ymax;
    WriteHeaders(size, bounds, frame::COLOR_SPACE_BGRA);

    // The planes the converters look at. The 24-bit converter always reads
    // three; planes the file does not have stay zero. Planes beyond those
    // are decoded and dropped, so they need no storage.
    const size_t stored_planes = header.bits_per_pixel == 24 ? 3 : header.planes;
    const size_t input_size = input_buffer.Size();
    if (!scanline_buffer.Allocate(stored_planes * header.bytes_per_line) ||
        !stage.Allocate(std::max<size_t>(1, std::min(input_size, stage_size)))) {
        scanline_buffer.Release();
        stage.Release();
        dbprintf("Unable to allocate enough memory\n");
        return -1;
    }
    std::memset(scanline_buffer.get(), 0, scanline_buffer.size());
    stage_pos = stage_end = stage.get();

    int result;
    switch (header.bits_per_pixel) {
    case 1:
        result = _Translate1(header);
        break;
    case 2:
        result = _Translate2(header);
        break;
    case 4:
        result = _Translate4(header);
        break;
    case 8:
        result = _Translate8(header);
        break;
    default:
        result = _Translate24(header);
        break;
    }

    _ReturnUnread();
    scanline_buffer.Release();
    row_buffer.Release();
    stage.Release();
    return result;
}

bool PCXTrans::_Refill() {
    int got = input_buffer.Read(stage.get(), static_cast<int>(stage.size()));
    stage_pos = stage.get();
    stage_end = stage_pos + (got > 0 ? got : 0);
    return got > 0;
}

int PCXTrans::_ReadBytes(uint8_t* dest, int count) {
    int done = 0;
    while (done < count) {
        if (stage_pos == stage_end && !_Refill())
            break;
        int take = std::min<int>(count - done, static_cast<int>(stage_end - stage_pos));
        std::memcpy(dest + done, stage_pos, static_cast<size_t>(take));
        stage_pos += take;
        done += take;
    }
    return done;
}

void PCXTrans::_ReturnUnread() {
    const size_t unread = static_cast<size_t>(stage_end - stage_pos);
    if (unread == 0)
        return;
    // Append the unread bytes, then move everything that stood before them
    // to the back: the unread bytes end up in front, in their order.
    size_t before = input_buffer.Size();
    input_buffer.Write(stage_pos, static_cast<int>(unread));
    stage_pos = stage_end = stage.get();
    while (before > 0) {
        int take = static_cast<int>(std::min(before, stage.size()));
        int got = input_buffer.Read(stage.get(), take);
        if (got <= 0)
            break;
        input_buffer.Write(stage.get(), got);
        before -= static_cast<size_t>(got);
    }
}

bool PCXTrans::_ReadScanlineData(s_pcxheader& header, unsigned char** plane_pointers, unsigned int plane_count) {
    const unsigned int bytes_per_line = header.bytes_per_line;
    const unsigned int planes = header.planes;
    if (bytes_per_line == 0 || planes == 0)
        return true;

    unsigned int p = 0, x = 0;
    // Null while the current plane is one to be dropped.
    unsigned char* dest = plane_count > 0 ? plane_pointers[0] : nullptr;
    for (;;) {
        if (dest) {
            // The common case, one token at a time without the checks below:
            // both bytes of a run are staged and the run stays in the plane.
            const uint8_t* s = stage_pos;
            const uint8_t* const last = stage_end - (stage_end > s ? 1 : 0);
            while (x < bytes_per_line && s < last) {
                const uint8_t t = *s;
                if (t < 0xC0) {
                    dest[x++] = t;
                    ++s;
                    continue;
                }
                const unsigned int n = t & 0x3F;
                if (n == 0 || n > bytes_per_line - x)
                    break;
                FillRun(dest + x, s[1], n, bytes_per_line - x);
                x += n;
                s += 2;
            }
            stage_pos = s;
            if (x == bytes_per_line) {
                x = 0;
                if (++p == planes)
                    return true;
                dest = p < plane_count ? plane_pointers[p] : nullptr;
                continue;
            }
        }
        if (stage_pos == stage_end && !_Refill()) {
            dbprintf("Unable to read image data\n");
            return false;
        }
        const uint8_t b = *stage_pos;
        if (b < 0xC0) {
            // A stretch of literal bytes, as far as the staged data, the plane
            // and the next run byte allow.
            const uint8_t* s = stage_pos;
            const uint8_t* end = s + std::min<size_t>(static_cast<size_t>(stage_end - s), bytes_per_line - x);
            s = dest ? CopyLiterals(s, end, dest + x) : SkipLiterals(s, end);
            x += static_cast<unsigned int>(s - stage_pos);
            stage_pos = s;
            if (x < bytes_per_line)
                continue;
        } else {
            unsigned int count = b & 0x3F;
            ++stage_pos;
            if (count == 0) {
                dbprintf("Unable to read image data (count == 0 )\n");
                return false;
            }
            if (stage_pos == stage_end && !_Refill()) {
                dbprintf("Unable to read image data\n");
                return false;
            }
            const uint8_t value = *stage_pos++;
            // A run carries from one plane into the next; what is left of it
            // when the last plane is complete is dropped.
            for (;;) {
                unsigned int n = std::min(count, bytes_per_line - x);
                if (dest)
                    std::memset(dest + x, value, n);
                x += n;
                count -= n;
                if (x < bytes_per_line)
                    break;
                x = 0;
                if (++p == planes)
                    return true;
                dest = p < plane_count ? plane_pointers[p] : nullptr;
                if (count == 0)
                    break;
            }
            continue;
        }
        // The literal stretch completed the plane.
        x = 0;
        if (++p == planes)
            return true;
        dest = p < plane_count ? plane_pointers[p] : nullptr;
    }
}

CORVINEL_TRANSLATOR_PLUGIN(PCXTransNode)
