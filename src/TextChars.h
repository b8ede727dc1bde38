#pragma once

// Small byte and text tests used by the parsers and matchers: ASCII only, independent of the locale.

#include <string>
#include <string_view>

constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// CR or LF: what ends a line of a request head, an ICY block's field or a playlist.
constexpr bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A-Z lowered; every other byte as it is.
inline std::string asciiLowerCopy(std::string text) {
    for (char& c : text) {
        c = asciiLower(c);
    }
    return text;
}

// Whether two texts are equal with A-Z and a-z taken as the same; no copy is made.
constexpr bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether text ends with suffix; an empty suffix ends every text.
constexpr bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
