// Colour values of the colour map: choosing the value of the preferred key,
// reading "#" hexadecimal values and looking up X11 colour names.
#include <cstdio>
#include <cstring>

#include "text.h"
#include "xpm.h"

namespace {

using text::IsSpace;

// Priority of a key word; 0 for a word that is no key.
int KeyPriority(const char* word, size_t length) {
    if (length == 1) {
        switch (word[0]) {
        case 'c': return 5;
        case 'g': return 4;
        case 'm': return 2;
        case 's': return 1;
        }
    } else if (length == 2 && word[0] == 'g' && word[1] == '4') {
        return 3;
    }
    return 0;
}

unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// strcmp over ASCII-lower-cased bytes: the order of the named-colour table.
int CompareIgnoringCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = Lower(static_cast<unsigned char>(*a)), y = Lower(static_cast<unsigned char>(*b));
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
}

} // namespace

bool XPMTrans::_ExtractColour(const char* text, os::String& out) {
    constexpr size_t kMaxValue = 128;
    constexpr size_t kMaxWord = 128;
    int gathering = 0; // priority of the key whose value is being gathered
    std::string value;
    int best = 1;
    std::string best_value;
    const char* p = text;
    for (;;) {
        while (*p != '\0' && IsSpace(*p))
            ++p;
        size_t length = 0;
        while (length < kMaxWord && p[length] != '\0' && !IsSpace(p[length]))
            ++length;
        const char* word = p;
        p += length;
        const bool at_end = *p == '\0';

        int priority;
        if (length == 0) {
            // The end of the text closes the last value like a key of the
            // lowest priority.
            if (value.empty())
                return false;
            priority = 1;
        } else if (gathering > 0 && value.empty()) {
            priority = 0; // the word after a key is always its value
        } else {
            priority = KeyPriority(word, length);
        }

        if (priority == 0) {
            if (gathering == 0)
                return false; // a value before any key
            if (!value.empty() && value.size() < kMaxValue)
                value += ' ';
            size_t room = kMaxValue - value.size();
            value.append(word, length < room ? length : room);
            continue;
        }

        if (gathering > best) {
            best = gathering;
            best_value = value;
        }
        value.clear();
        gathering = priority;
        if (at_end)
            break;
    }
    if (best <= 1)
        return false;
    out = best_value.c_str();
    return true;
}

bool XPMTrans::_ParseColour(const char* text, XPMColour* entry) {
    if (text[0] != '#')
        return _FindColour(os::String(text), entry);

    const size_t digits = std::strlen(text + 1);
    if (digits == 0 || digits % 3 != 0)
        return false;
    // Five or more digits per component are no X11 colour: refused, which
    // makes the entry transparent.
    if (digits > 12)
        return false;
    const int per_component = static_cast<int>(digits) / 3;

    char format[16];
    std::snprintf(format, sizeof format, "%%%dx%%%dx%%%dx", per_component, per_component, per_component);
    unsigned int values[3];
    if (std::sscanf(text + 1, format, &values[0], &values[1], &values[2]) != 3)
        return false;

    uint16_t components[3];
    for (int i = 0; i < 3; ++i) {
        // Unsigned arithmetic: a sign accepted by the scan wraps, it never overflows.
        uint64_t v = values[i];
        switch (per_component) {
        case 1: v *= 0x1111u; break;
        case 2: v *= 0x101u; break;
        case 3: v = v * 65535u / 4095u; break;
        default: break;
        }
        components[i] = static_cast<uint16_t>(v);
    }
    entry->red = components[0];
    entry->green = components[1];
    entry->blue = components[2];
    return true;
}

bool XPMTrans::_FindColour(os::String name, XPMColour* entry) {
    // X11 colour names are case-insensitive, and the table is sorted that
    // way, so a binary search finds the one row that matches.
    if (name.size() > static_cast<size_t>(kLongestColourName))
        return false;
    int low = 0, high = kNamedColours - 1;
    while (low <= high) {
        int middle = low + (high - low) / 2;
        int order = CompareIgnoringCase(name.c_str(), color_names[middle]);
        if (order == 0) {
            entry->red = static_cast<uint16_t>(xColors[middle][0] * 257u);
            entry->green = static_cast<uint16_t>(xColors[middle][1] * 257u);
            entry->blue = static_cast<uint16_t>(xColors[middle][2] * 257u);
            return true;
        }
        if (order < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return false;
}
