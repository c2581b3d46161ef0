// Identification, the file and info headers with their checks, the colour
// table, the skip to the pixel data and the choice of pixel decoder.
#include "bmp.h"

#include <cstring>

#include "os/debug.h"

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kMSHeaderEnd = 14 + 40;
constexpr uint32_t kOS2HeaderEnd = 14 + 12;
// Skipped and surplus bytes pass through a scratch buffer of this size.
constexpr int kDiscardPiece = 1 << 16;

} // namespace

int BMPTransNode::Identify(const os::String&, const os::String&, const void* data, int len) {
    if (len < 2)
        return -1;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    return p[0] == 'B' && p[1] == 'M' ? 0 : -2;
}

uint64_t BMPTrans::_ReadInput(uint8_t* dst, uint64_t count) {
    uint64_t done = 0;
    while (done < count) {
        uint64_t left = count - done;
        int piece = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
        int got = input_buffer.Read(dst + done, piece);
        if (got <= 0)
            break;
        done += static_cast<uint64_t>(got);
    }
    return done;
}

// Reads `count` colour entries; the table keeps the first 256 and the rest
// are read and discarded, so that the pixel data is found where the file
// puts it.
bool BMPTrans::_ReadPalette(uint32_t count) {
    const uint64_t entry = ms_header ? 4 : 3;
    const uint64_t wanted = uint64_t(count) * entry;
    if (input_buffer.Size() < wanted) {
        dbprintf("Not enough data for palette\n");
        return false;
    }
    const uint64_t kept = (count > 256 ? 256 : count) * entry;
    _ReadInput(palette, kept);
    for (uint64_t left = wanted - kept; left > 0;) {
        uint8_t scratch[4096];
        uint64_t piece = left < sizeof scratch ? left : sizeof scratch;
        _ReadInput(scratch, piece);
        left -= piece;
    }
    return true;
}

bool BMPTrans::_Skip(int64_t gap) {
    if (gap <= 0)
        return true;
    dbprintf("Skiping %lld number of bytes\n", static_cast<long long>(gap));
    if (input_buffer.Size() < static_cast<uint64_t>(gap)) {
        dbprintf("Unable to skip %lld bytes\n", static_cast<long long>(gap));
        return false;
    }
    frame::Buffer<uint8_t> scratch;
    const uint64_t piece = static_cast<uint64_t>(gap) < kDiscardPiece ? static_cast<uint64_t>(gap) : kDiscardPiece;
    if (!scratch.Allocate(piece)) {
        dbprintf("Unable to allocate enough memory\n");
        return false;
    }
    for (uint64_t left = static_cast<uint64_t>(gap); left > 0;) {
        uint64_t take = left < piece ? left : piece;
        _ReadInput(scratch.get(), take);
        left -= take;
    }
    return true;
}

int BMPTrans::_TranslateBMP() {
    std::memset(palette, 0, sizeof palette);
    rows = 0;
    top_down = false;

    uint8_t file_header[kFileHeaderSize];
    if (input_buffer.Read(file_header, kFileHeaderSize) != static_cast<int>(kFileHeaderSize)) {
        dbprintf("Unable to read file header\n");
        return -1;
    }
    const uint32_t data_offset = _ConvertTo32bit(file_header + 10);

    uint8_t bytes[40];
    if (input_buffer.Read(bytes, 4) != 4) {
        dbprintf("Unable to read header size\n");
        return -1;
    }
    MSInfoHeader header;
    header.size = _ConvertTo32bit(bytes);

    if (header.size == 40) {
        if (input_buffer.Read(bytes + 4, 36) != 36) {
            dbprintf("Unable to read file MS header\n");
            return -1;
        }
        header.width = _ConvertTo32bit(bytes + 4);
        header.height = _ConvertTo32bit(bytes + 8);
        header.planes = _ConvertTo16bit(bytes + 12);
        header.bit_count = _ConvertTo16bit(bytes + 14);
        header.compression = _ConvertTo32bit(bytes + 16);
        header.size_image = _ConvertTo32bit(bytes + 20);
        header.x_pels_per_meter = _ConvertTo32bit(bytes + 24);
        header.y_pels_per_meter = _ConvertTo32bit(bytes + 28);
        header.clr_used = _ConvertTo32bit(bytes + 32);
        header.clr_important = _ConvertTo32bit(bytes + 36);

        // A negative height stores the rows top row first; that is decoded for
        // uncompressed files only. A negative width means nothing.
        const int32_t signed_width = static_cast<int32_t>(header.width);
        const int32_t signed_height = static_cast<int32_t>(header.height);
        const bool rle = header.compression == 1 || header.compression == 2;
        if (header.width == 0 || header.height == 0 || signed_width < 0 || (signed_height < 0 && rle)) {
            dbprintf("Sanity check of the MS header failed (invalid size)\n");
            return -1;
        }
        if (header.planes != 1) {
            dbprintf("Sanity check of the MS header failed (invalid number of planes)\n");
            return -1;
        }
        const uint16_t bits = header.bit_count;
        const uint32_t comp = header.compression;
        const bool known = (comp == 0 && (bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32)) ||
                           (comp == 2 && bits == 4) || (comp == 1 && bits == 8);
        if (!known) {
            dbprintf("Sanity check of the MS header failed (invalid type)\n");
            return -1;
        }
        if (comp != 0 && header.size_image == 0) {
            dbprintf("Sanity check of the MS header failed (invalid image size)\n");
            return -1;
        }
        if (header.clr_important > header.clr_used) {
            dbprintf("Sanity check of the MS header failed (invalid nujmber of colours used)\n");
            return -1;
        }
        ms_header = true;
        os2_gap = 0;
        top_down = signed_height < 0;
        rows = top_down ? static_cast<uint32_t>(-static_cast<int64_t>(signed_height)) : header.height;
    } else if (header.size == 12) {
        if (data_offset <= 25) {
            dbprintf("Sanity check of the OS/2 header failed (wrong data offset %d bytes)\n",
                     static_cast<int>(data_offset));
            return -1;
        }
        if (input_buffer.Read(bytes + 4, 8) != 8) {
            dbprintf("Unable to read header");
            return -1;
        }
        const uint16_t width = _ConvertTo16bit(bytes + 4);
        const uint16_t height = _ConvertTo16bit(bytes + 6);
        const uint16_t planes = _ConvertTo16bit(bytes + 8);
        const uint16_t bits = _ConvertTo16bit(bytes + 10);
        if (width == 0 || height == 0) {
            dbprintf("Sanity check of the OS/2 header failed (invalid size)\n");
            return -1;
        }
        if (planes != 1) {
            dbprintf("Sanity check of the OS/2 header failed (invalid number of planes)\n");
            return -1;
        }
        if (bits != 1 && bits != 4 && bits != 8 && bits != 24) {
            dbprintf("Sanity check of the OS/2 header failed (invalid type)\n");
            return -1;
        }
        header.size = 40;
        header.width = width;
        header.height = height;
        header.planes = 1;
        header.bit_count = bits;
        header.compression = 0;
        header.clr_used = bits <= 8 ? 1u << bits : 0;
        ms_header = false;
        const int64_t table_end = kOS2HeaderEnd + (bits <= 8 ? 3 * (int64_t(1) << bits) : 0);
        os2_gap = data_offset > table_end ? data_offset - table_end : 0;
        rows = height;
    } else {
        dbprintf("Unsupported header size (%d bytes)\n", static_cast<int>(header.size));
        return -1;
    }

    // The one size guard: the stream's data_size must fit a signed 32-bit value.
    const frame::ImageSize size = frame::CheckImageSize(header.width, rows);
    if (!size.ok()) {
        dbprintf("Unable to allocate enough memory\n");
        return -1;
    }
    WriteHeaders(size, frame::COLOR_SPACE_BGRA);

    int64_t gap;
    if (header.bit_count <= 8) {
        const uint32_t count = header.clr_used ? header.clr_used : 1u << header.bit_count;
        if (!_ReadPalette(count))
            return -1;
        const int64_t table_end = kMSHeaderEnd + int64_t(count) * 4;
        gap = ms_header ? (data_offset > table_end ? data_offset - table_end : 0) : os2_gap;
    } else {
        gap = ms_header ? (data_offset > kMSHeaderEnd ? int64_t(data_offset) - kMSHeaderEnd : 0) : os2_gap;
    }
    if (!_Skip(gap))
        return -1;

    if (header.compression != 0)
        return _TranslateFromBMPPalette_RLE(header);
    if (header.bit_count <= 8)
        return _TranslateFromBMPPalette(header);
    return _TranslateFromBMPNoPalette(header);
}

CORVINEL_TRANSLATOR_PLUGIN(BMPTransNode)
