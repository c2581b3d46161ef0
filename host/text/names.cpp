#include "host/text/names.h"

#include <cstddef>

namespace tool {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

namespace {

// The length of the UTF-8 sequence at text[at] (1 to 4 bytes), or 0 when
// the bytes there are not one: a stray continuation byte, an overlong form,
// a surrogate, a code point above U+10FFFF, a sequence cut short.
size_t Utf8Length(const std::string& text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return 1;
    if (lead < 0xC2 || lead > 0xF4)
        return 0;
    const size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The second byte's range rules out overlong forms (after E0 and F0),
    // surrogates (after ED) and code points above U+10FFFF (after F4).
    unsigned low = 0x80, high = 0xBF;
    if (lead == 0xE0)
        low = 0xA0;
    else if (lead == 0xF0)
        low = 0x90;
    else if (lead == 0xED)
        high = 0x9F;
    else if (lead == 0xF4)
        high = 0x8F;
    if (text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned byte = static_cast<unsigned char>(text[at + i]);
        if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

void AppendEscaped(std::string& shown, unsigned char byte) {
    static const char kHex[] = "0123456789abcdef";
    if (byte == '\n')
        shown += "\\n";
    else if (byte == '\r')
        shown += "\\r";
    else if (byte == '\t')
        shown += "\\t";
    else
        shown += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
}

} // namespace

std::string ShownName(const std::string& name) {
    std::string shown;
    shown.reserve(name.size());
    for (size_t at = 0; at < name.size();) {
        const unsigned char byte = static_cast<unsigned char>(name[at]);
        const size_t length = Utf8Length(name, at);
        const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(name[at + 1]) < 0xA0;
        if (byte < 0x20 || byte == 0x7F || (length == 0 && byte < 0xA0)) {
            AppendEscaped(shown, byte);
            ++at;
        } else if (c1) {
            AppendEscaped(shown, byte);
            AppendEscaped(shown, static_cast<unsigned char>(name[at + 1]));
            at += 2;
        } else {
            // A letter of any script, or a byte of another encoding (Latin-1
            // letters stay readable where the terminal speaks it).
            const size_t take = length ? length : 1;
            shown.append(name, at, take);
            at += take;
        }
    }
    return shown;
}

bool IsUtf8(const std::string& text) {
    for (size_t at = 0, length; at < text.size(); at += length)
        if ((length = Utf8Length(text, at)) == 0)
            return false;
    return true;
}

} // namespace tool
