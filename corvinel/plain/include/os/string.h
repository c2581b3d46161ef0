// os::String: one std::string inside, with only the host's operations.
#pragma once

#include <cstddef>
#include <string>

namespace os {

class String {
public:
    String();
    explicit String(const char* text);
    String(const String& other);
    ~String();

    String& operator=(const char* text);
    String& operator=(const String& other);

    const char* c_str() const;
    size_t size() const;
    // Index of the first occurrence of `needle` at or after `pos`, or -1.
    int find(const String& needle, unsigned pos) const;
    // At most `len` characters from `pos`; empty for a start past the end.
    String substr(unsigned pos, unsigned len) const;
    char& operator[](size_t index);
    const char& operator[](size_t index) const;
    String& operator+=(char c);
    bool operator==(const char* text) const;
    bool operator<(const String& other) const;

private:
    std::string m_text;
};

} // namespace os
