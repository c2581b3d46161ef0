// os::String: the host's string class, one std::string inside.
#pragma once

#include <cstddef>
#include <string>

namespace os {

// Copying, moving and comparing are std::string's own; the one-argument constructors are implicit,
// so a literal or a std::string can be passed where a String is expected.
class String {
public:
    String() = default;
    // Null becomes the empty string, since a std::string must not be built from a null pointer;
    // assignment from and comparison with a C string follow the same rule.
    String(const char* text) : m_text(text ? text : "") {}
    String(const std::string& text) : m_text(text) {}
    String(const String&) = default;
    String(String&&) noexcept = default;
    ~String() = default;

    String& operator=(const String&) = default;
    String& operator=(String&&) noexcept = default;
    String& operator=(const char* text) { m_text = text ? text : ""; return *this; }

    const char* c_str() const { return m_text.c_str(); }
    size_t size() const { return m_text.size(); }

    // Index of the first occurrence of `needle` at or after `pos`, or -1.
    int find(const String& needle, unsigned pos = 0) const {
        // A start past the end finds nothing and so gives -1 too; an empty needle matches at `pos`
        // itself, up to size().
        size_t at = m_text.find(needle.m_text, pos);
        return at == std::string::npos ? -1 : static_cast<int>(at);
    }
    // A position past the end yields an empty string instead of throwing.
    String substr(unsigned pos, unsigned len = ~0u) const {
        if (pos > m_text.size())
            return String();
        // The default `len` is 4294967295, which std::string clips to what remains: substr(2) of
        // "abcde" gives "cde".
        return String(m_text.substr(pos, len));
    }

    // The index is not checked; it must be below size() for a write.
    char& operator[](size_t i) { return m_text[i]; }
    const char& operator[](size_t i) const { return m_text[i]; }
    String& operator+=(char c) { m_text += c; return *this; }
    String& operator+=(const String& s) { m_text += s.m_text; return *this; }

    bool operator==(const char* text) const { return m_text == (text ? text : ""); }
    bool operator!=(const char* text) const { return !(*this == text); }
    bool operator==(const String& other) const { return m_text == other.m_text; }
    bool operator!=(const String& other) const { return m_text != other.m_text; }
    bool operator<(const String& other) const { return m_text < other.m_text; }

    const std::string& str() const { return m_text; }

private:
    std::string m_text;
};

} // namespace os
