// Identification, the file header and its checks, and the run-length
// decoding of one scanline.
#include "pcx.h"

#include <algorithm>
#include <cstring>

#include "kernels.h"
#include "os/debug.h"

using namespace pcx;

namespace {

void DecodeHeader(const uint8_t* raw, s_pcxheader& header) {
    header.manufacturer = raw[0];
    header.version = raw[1];
    header.encoding = raw[2];
    header.bits_per_pixel = raw[3];
    header.xmin = PCXTrans::_ConvertTo16bitSigned(raw + 4);
    header.ymin = PCXTrans::_ConvertTo16bitSigned(raw + 6);
    header.xmax = PCXTrans::_ConvertTo16bitSigned(raw + 8);
    header.ymax = PCXTrans::_ConvertTo16bitSigned(raw + 10);
    header.hdpi = PCXTrans::_ConvertTo16bit(raw + 12);
    header.vdpi = PCXTrans::_ConvertTo16bit(raw + 14);
    std::memcpy(header.header_palette, raw + 16, sizeof header.header_palette);
    header.reserved = raw[64];
    header.planes = raw[65];
    header.bytes_per_line = PCXTrans::_ConvertTo16bit(raw + 66);
    header.palette_info = PCXTrans::_ConvertTo16bit(raw + 68);
    header.hscreen_size = PCXTrans::_ConvertTo16bit(raw + 70);
    header.vscreen_size = PCXTrans::_ConvertTo16bit(raw + 72);
    std::memcpy(header.filler, raw + 74, sizeof header.filler);
    // At most 65536 either way, so 32 bits hold them.
    header.width = int32_t(header.xmax) - int32_t(header.xmin) + 1;
    header.height = int32_t(header.ymax) - int32_t(header.ymin) + 1;

    // Version 5 stores 24-bit colour as three 8-bit planes.
    if (header.version == 5 && header.bits_per_pixel == 8 && header.planes == 3)
        header.bits_per_pixel = 24;
}

// Where the scanline decoder stands: byte x of plane `plane`, whose storage
// is `dest` (null for a plane that is decoded and dropped). x is below
// bytes_per_line except right after a stretch that completed the plane.
struct ScanlinePosition {
    unsigned int bytes_per_line, planes;
    unsigned char** plane_pointers;
    unsigned int plane_count;
    unsigned int plane = 0, x = 0;
    unsigned char* dest;

    ScanlinePosition(const s_pcxheader& header, unsigned char** pointers, unsigned int count)
        : bytes_per_line(header.bytes_per_line), planes(header.planes), plane_pointers(pointers), plane_count(count),
          dest(count > 0 ? pointers[0] : nullptr) {}

    unsigned int Room() const { return bytes_per_line - x; }
    // Moves to the start of the next plane; true when that completes the scanline.
    bool NextPlane() {
        x = 0;
        if (++plane == planes)
            return true;
        dest = plane < plane_count ? plane_pointers[plane] : nullptr;
        return false;
    }
    // Stores a run; it carries from one plane into the next, and what is
    // left of it when the last plane is complete is dropped. True when the
    // scanline is complete.
    bool Run(uint8_t value, unsigned int count) {
        for (;;) {
            unsigned int n = std::min(count, Room());
            if (dest)
                std::memset(dest + x, value, n);
            x += n;
            count -= n;
            if (x < bytes_per_line)
                return false;
            if (NextPlane())
                return true;
            if (count == 0)
                return false;
        }
    }
};

// Stores `n` bytes `value` at d; `room` (at least n) bytes from d may be
// written, so a short run can be one wide store whose excess is
// overwritten by what follows in the plane.
inline void FillRun(unsigned char* d, uint8_t value, unsigned int n, unsigned int room) {
    if (room >= 64)
        Fill64(d, value);
    else
        std::memset(d, value, n);
}

// The common case, one token at a time without the checks of the general
// loop: both bytes of a run in the window, the run inside the plane. The
// plane is stored (kStore) or passed over.
template <bool kStore, class Source>
void DecodeInPlane(Source& in, ScanlinePosition& at) {
    // Locals throughout: the byte stores could alias `at`.
    const uint8_t* const start = in.Data();
    const uint8_t* s = start;
    const size_t available = in.Available();
    const uint8_t* const last = s + (available > 0 ? available - 1 : 0);
    unsigned char* const dest = at.dest;
    const unsigned int bytes_per_line = at.bytes_per_line;
    unsigned int x = at.x;
    while (x < bytes_per_line && s < last) {
        const uint8_t t = *s;
        if (t < 0xC0) {
            if (kStore)
                dest[x] = t;
            ++x;
            ++s;
            continue;
        }
        const unsigned int n = t & 0x3F;
        if (n == 0 || n > bytes_per_line - x)
            break;
        if (kStore)
            FillRun(dest + x, s[1], n, bytes_per_line - x);
        x += n;
        s += 2;
    }
    at.x = x;
    in.Advance(static_cast<size_t>(s - start));
}

// A stretch of literal bytes, as far as the window, the plane and the next
// run byte allow; stored or passed over.
template <class Source>
void TakeLiterals(Source& in, ScanlinePosition& at) {
    const uint8_t* const s = in.Data();
    const size_t n = std::min<size_t>(in.Available(), at.Room());
    size_t done = 0;
    if (unsigned char* const d = at.dest ? at.dest + at.x : nullptr) {
        done = CopyLiterals16(s, n, d);
        for (; done < n && s[done] < 0xC0; ++done)
            d[done] = s[done];
    } else {
        while (done < n && s[done] < 0xC0)
            ++done;
    }
    at.x += static_cast<unsigned int>(done);
    in.Advance(done);
}

} // namespace

int PCXTransNode::Identify(const os::String&, const os::String&, const void* data, int len) {
    if (len <= 2)
        return -1;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    return p[0] == 10 && p[1] <= 5 && p[2] == 1 ? 0 : -2;
}

int PCXTrans::_TranslatePCX() {
    s_pcxheader header;
    if (const char* refusal = _ReadHeader(header)) {
        dbprintf("%s", refusal);
        return -1;
    }
    const frame::ImageSize size = frame::CheckImageSize(header.width, header.height);
    if (const char* refusal = _Refusal(header, size)) {
        dbprintf("%s", refusal);
        return -1;
    }
    _WriteStreamHeaders(header, size);
    if (!_BeginPixels(header)) {
        dbprintf("%s", kNoMemory);
        return -1;
    }
    const int result = _Convert(header);
    window.GiveBack();
    window.End();
    scanline_buffer.Release();
    row_buffer.Release();
    return result;
}

const char* PCXTrans::_ReadHeader(s_pcxheader& header) {
    // A window of exactly the header: nothing behind it is taken out yet.
    if (!window.Begin(kHeaderSize))
        return kNoMemory;
    uint8_t raw[kHeaderSize];
    const size_t got = window.Take(raw, kHeaderSize);
    window.End();
    if (got != kHeaderSize)
        return kWrongHeaderSize;
    DecodeHeader(raw, header);
    return nullptr;
}

const char* PCXTrans::_Refusal(const s_pcxheader& header, const frame::ImageSize& size) {
    // Zero and negative sizes alike: an edge before the opposite edge leaves
    // no image to decode.
    if (size.check() == frame::SizeCheck::Invalid)
        return kInvalidSize;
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
        return kUnsupportedBpp;
    }
    // A scanline of no bytes consumes no input: such a header would turn 128
    // bytes into an image of any size.
    if (!planes_ok || header.bytes_per_line == 0)
        return kInvalidSize;
    if (size.check() == frame::SizeCheck::TooLarge)
        return kNoMemory;
    return nullptr;
}

void PCXTrans::_WriteStreamHeaders(const s_pcxheader& header, const frame::ImageSize& size) {
    os::IRect bounds;
    bounds.left = header.xmin;
    bounds.top = header.ymin;
    bounds.right = header.xmax;
    bounds.bottom = header.ymax;
    WriteHeaders(size, bounds, frame::COLOR_SPACE_BGRA);
}

bool PCXTrans::_BeginPixels(const s_pcxheader& header) {
    // The planes the converters look at. The 24-bit converter always reads
    // three; planes the file does not have stay zero. Planes beyond those
    // are decoded and dropped, so they need no storage.
    const size_t stored_planes = header.bits_per_pixel == 24 ? 3 : header.planes;
    // 8 bits: the window holds the whole rest of the input (_Translate8).
    const size_t input_size = input_buffer.Size();
    const size_t window_size = header.bits_per_pixel == 8 ? input_size : std::min(input_size, input_window_size);
    if (!scanline_buffer.Allocate(stored_planes * header.bytes_per_line) || !window.Begin(window_size)) {
        scanline_buffer.Release();
        window.End();
        return false;
    }
    std::memset(scanline_buffer.get(), 0, scanline_buffer.size());
    return true;
}

int PCXTrans::_Convert(s_pcxheader& header) {
    switch (header.bits_per_pixel) {
    case 1:
        return _Translate1(header);
    case 2:
        return _Translate2(header);
    case 4:
        return _Translate4(header);
    case 8:
        return _Translate8(header);
    default:
        return _Translate24(header);
    }
}

template <class Source>
bool PCXTrans::_ReadScanlineData(Source& in, s_pcxheader& header, unsigned char** plane_pointers,
                                 unsigned int plane_count) {
    ScanlinePosition at(header, plane_pointers, plane_count);
    if (at.bytes_per_line == 0 || at.planes == 0)
        return true;
    for (;;) {
        if (at.dest)
            DecodeInPlane<true>(in, at);
        else
            DecodeInPlane<false>(in, at);
        if (at.x == at.bytes_per_line) {
            if (at.NextPlane())
                return true;
            continue;
        }
        if (in.Available() == 0 && !in.Refill()) {
            dbprintf("%s", kNoImageData);
            return false;
        }
        const uint8_t b = *in.Data();
        if (b < 0xC0) {
            TakeLiterals(in, at);
            continue;
        }
        in.Advance(1);
        const unsigned int count = b & 0x3F;
        if (count == 0) {
            dbprintf("%s", kZeroCount);
            return false;
        }
        const int value = in.Next();
        if (value < 0) {
            dbprintf("%s", kNoImageData);
            return false;
        }
        if (at.Run(static_cast<uint8_t>(value), count))
            return true;
    }
}

template bool PCXTrans::_ReadScanlineData(Window&, s_pcxheader&, unsigned char**, unsigned int);
template bool PCXTrans::_ReadScanlineData(WholeInput&, s_pcxheader&, unsigned char**, unsigned int);

CORVINEL_TRANSLATOR_PLUGIN(PCXTransNode)
