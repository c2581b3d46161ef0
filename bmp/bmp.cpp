// Identification, the file and info headers with their checks, the colour
// table, the skip to the pixel data and the choice of pixel decoder.
#include "bmp.h"

#include <algorithm>
#include <cstring>

#include "os/debug.h"
#include "pixels.h"

using namespace bmp;
using pixels::LoadLE16;
using pixels::LoadLE32;

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kMSHeaderEnd = kFileHeaderSize + 40;
constexpr uint32_t kOS2HeaderEnd = kFileHeaderSize + 12;

// Frees the input window however the decode ends.
struct WindowScope {
    frame::InputWindow<os::CircularBuffer>& window;
    ~WindowScope() { window.End(); }
};

} // namespace

int BMPTransNode::Identify(const os::String&, const os::String&, const void* data, int len) {
    if (len < 2)
        return -1;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    return p[0] == 'B' && p[1] == 'M' ? 0 : -2;
}

uint64_t BMPTrans::_InputLeft() {
    return input.Available() + static_cast<uint64_t>(input_buffer.Size());
}

void BMPTrans::_ReportEarlyEnd(uint64_t decoded) const {
    dbprintf(kEndsEarly, static_cast<int>(decoded), static_cast<int>(rows));
}

bool BMPTrans::_ReadMSHeader(MSInfoHeader& header) {
    uint8_t bytes[36];
    if (input.Take(bytes, sizeof bytes) != sizeof bytes) {
        dbprintf("%s", kNoMSHeader);
        return false;
    }
    header.width = LoadLE32(bytes);
    header.height = LoadLE32(bytes + 4);
    header.planes = LoadLE16(bytes + 8);
    header.bit_count = LoadLE16(bytes + 10);
    header.compression = LoadLE32(bytes + 12);
    header.size_image = LoadLE32(bytes + 16);
    header.x_pels_per_meter = LoadLE32(bytes + 20);
    header.y_pels_per_meter = LoadLE32(bytes + 24);
    header.clr_used = LoadLE32(bytes + 28);
    header.clr_important = LoadLE32(bytes + 32);

    // A negative height stores the rows top row first; that is decoded for
    // uncompressed files only. A negative width means nothing.
    const int32_t signed_width = static_cast<int32_t>(header.width);
    const int32_t signed_height = static_cast<int32_t>(header.height);
    const bool rle = header.compression == 1 || header.compression == 2;
    if (header.width == 0 || header.height == 0 || signed_width < 0 || (signed_height < 0 && rle)) {
        dbprintf("%s", kMSInvalidSize);
        return false;
    }
    if (header.planes != 1) {
        dbprintf("%s", kMSInvalidPlanes);
        return false;
    }
    const uint16_t bits = header.bit_count;
    const uint32_t comp = header.compression;
    const bool known = (comp == 0 && (bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32)) ||
                       (comp == 2 && bits == 4) || (comp == 1 && bits == 8);
    if (!known) {
        dbprintf("%s", kMSInvalidType);
        return false;
    }
    if (comp != 0 && header.size_image == 0) {
        dbprintf("%s", kMSInvalidImageSize);
        return false;
    }
    if (header.clr_important > header.clr_used) {
        dbprintf("%s", kMSInvalidColoursUsed);
        return false;
    }
    ms_header = true;
    top_down = signed_height < 0;
    rows = top_down ? static_cast<uint32_t>(-static_cast<int64_t>(signed_height)) : header.height;
    return true;
}

bool BMPTrans::_ReadOS2Header(uint32_t data_offset, MSInfoHeader& header) {
    // The pixel data cannot begin inside the headers. Only the file header is
    // needed for this, so it is checked before the rest of the header is read.
    if (data_offset < kOS2HeaderEnd) {
        dbprintf(kOS2WrongDataOffset, static_cast<int>(data_offset));
        return false;
    }
    uint8_t bytes[8];
    if (input.Take(bytes, sizeof bytes) != sizeof bytes) {
        dbprintf("%s", kNoOS2Header);
        return false;
    }
    const uint16_t width = LoadLE16(bytes);
    const uint16_t height = LoadLE16(bytes + 2);
    const uint16_t planes = LoadLE16(bytes + 4);
    const uint16_t bits = LoadLE16(bytes + 6);
    if (width == 0 || height == 0) {
        dbprintf("%s", kOS2InvalidSize);
        return false;
    }
    if (planes != 1) {
        dbprintf("%s", kOS2InvalidPlanes);
        return false;
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24) {
        dbprintf("%s", kOS2InvalidType);
        return false;
    }
    header.size = 40;
    header.width = width;
    header.height = height;
    header.planes = 1;
    header.bit_count = bits;
    header.compression = 0;
    header.clr_used = bits <= 8 ? 1u << bits : 0;
    ms_header = false;
    top_down = false;
    rows = height;
    return true;
}

// Reads `count` colour entries; the table keeps the first 256 and the rest
// are read and discarded, so that the pixel data is found where the file
// puts it.
bool BMPTrans::_ReadPalette(uint32_t count) {
    const uint64_t entry = ms_header ? 4 : 3;
    const uint64_t wanted = uint64_t(count) * entry;
    const uint64_t kept = std::min<uint64_t>(count, 256) * entry;
    if (_InputLeft() < wanted) {
        dbprintf("%s", kNoPalette);
        return false;
    }
    input.Take(palette, kept);
    input.Skip(wanted - kept);
    return true;
}

bool BMPTrans::_Skip(uint64_t gap) {
    if (gap == 0)
        return true;
    dbprintf(kSkipping, static_cast<long long>(gap));
    if (input.Skip(gap) != gap) {
        dbprintf(kCannotSkip, static_cast<long long>(gap));
        return false;
    }
    return true;
}

int BMPTrans::_TranslateBMP() {
    std::memset(palette, 0, sizeof palette);
    rows = 0;
    top_down = false;
    if (!input.Begin(input_window_size)) {
        dbprintf("%s", kNoMemory);
        return -1;
    }
    WindowScope scope{input};

    uint8_t file_header[kFileHeaderSize];
    if (input.Take(file_header, kFileHeaderSize) != kFileHeaderSize) {
        dbprintf("%s", kNoFileHeader);
        return -1;
    }
    const uint32_t data_offset = LoadLE32(file_header + 10);

    uint8_t size_field[4];
    if (input.Take(size_field, 4) != 4) {
        dbprintf("%s", kNoHeaderSize);
        return -1;
    }
    MSInfoHeader header;
    header.size = LoadLE32(size_field);
    if (header.size == 40) {
        if (!_ReadMSHeader(header))
            return -1;
    } else if (header.size == 12) {
        if (!_ReadOS2Header(data_offset, header))
            return -1;
    } else {
        dbprintf(kUnsupportedHeaderSize, static_cast<int>(header.size));
        return -1;
    }

    // The one size guard: the stream's data_size must fit a signed 32-bit value.
    const frame::ImageSize size = frame::CheckImageSize(header.width, rows);
    if (!size.ok()) {
        dbprintf("%s", kNoMemory);
        return -1;
    }
    WriteHeaders(size, frame::COLOR_SPACE_BGRA);

    // Only 1, 4 and 8 bits read a colour table; one that a 24- or 32-bit file
    // carries lies in the gap before the pixels. An OS/2 header has widened
    // clr_used to the whole table.
    const uint32_t colours = header.bit_count > 8 ? 0 : header.clr_used ? header.clr_used : 1u << header.bit_count;
    if (colours > 0 && !_ReadPalette(colours))
        return -1;
    const uint64_t table_end = ms_header ? kMSHeaderEnd + uint64_t(colours) * 4 : kOS2HeaderEnd + uint64_t(colours) * 3;
    if (!_Skip(data_offset > table_end ? data_offset - table_end : 0))
        return -1;

    if (header.compression != 0)
        return _TranslateFromBMPPalette_RLE(header);
    if (header.bit_count <= 8)
        return _TranslateFromBMPPalette(header);
    return _TranslateFromBMPNoPalette(header);
}

CORVINEL_TRANSLATOR_PLUGIN(BMPTransNode)
