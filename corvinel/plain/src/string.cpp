/*
 * Forwards to the std::string inside, turning its npos into -1 and its out-of-range exception into
 * an empty result.
 */
#include "os/string.h"

namespace os {

String::String() {}
// `text` must not be null, here or in the assignment and comparison that take a C string.
String::String(const char* text) : m_text(text) {}
String::String(const String& other) : m_text(other.m_text) {}
String::~String() {}

String& String::operator=(const char* text) {
    m_text = text;
    return *this;
}
String& String::operator=(const String& other) {
    m_text = other.m_text;
    return *this;
}

const char* String::c_str() const { return m_text.c_str(); }
size_t String::size() const { return m_text.size(); }

int String::find(const String& needle, unsigned pos) const {
    size_t at = m_text.find(needle.m_text, pos);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

String String::substr(unsigned pos, unsigned len) const {
    String part;
    // std::string::substr throws for a start beyond the size; a start equal to it is allowed and
    // gives an empty part.
    if (pos <= m_text.size())
        part.m_text = m_text.substr(pos, len);
    return part;
}

char& String::operator[](size_t index) { return m_text[index]; }
const char& String::operator[](size_t index) const { return m_text[index]; }

String& String::operator+=(char c) {
    m_text += c;
    return *this;
}

bool String::operator==(const char* text) const { return m_text == text; }
bool String::operator<(const String& other) const { return m_text < other.m_text; }

} // namespace os
