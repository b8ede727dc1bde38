// Text from outside made valid UTF-8 without control bytes where it enters; titles bounded in length.

#include "TextSanitize.h"

#include <cstdint>

namespace {

// Runs text through a chain in which each step relies on the one before. cleanTitle calls
// cleanOutsideText and then the length cut, and cleanOutsideText starts with utf8FromOutside,
// which converts only what isValidUtf8 rejects. The replacements and the cut both look at single
// bytes of multi-byte characters, so they need text that is already valid UTF-8. Nothing is kept
// between calls.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

} // namespace

bool isValidUtf8(std::string_view text) {
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        uint32_t codePoint = 0;
        // The least code point that needs a sequence of this length; anything below it is an
        // overlong form. The bytes C0 AF decode to 0x2F, which is under 0x80, so they are refused.
        uint32_t smallest = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1Fu;
            smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0Fu;
            smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07u;
            smallest = 0x10000;
        } else {
            return false;
        }
        // Comes before the continuation bytes are read, so a sequence cut off by the end of the
        // text is refused without reading past it.
        if (size - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (!isContinuation(next)) {
                return false;
            }
            codePoint = codePoint << 6 | (next & 0x3Fu);
        }
        if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string utf8FromOutside(std::string_view text) {
    if (isValidUtf8(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() * 2);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // A Latin-1 byte is its own code point, so 0x80 to 0xFF take two bytes: 0xE9 becomes
            // C3 A9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void cutAtCharacterBoundary(std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return;
    }
    // The first byte dropped must begin a character, else its whole character goes too.
    std::size_t cut = maxBytes;
    // Cutting 61 C3 A9 at 2 bytes finds A9 at the cut, steps back to C3 and keeps only 61.
    while (cut > 0 && isContinuation(static_cast<unsigned char>(text[cut]))) {
        --cut;
    }
    text.resize(cut);
}

std::string cleanOutsideText(std::string_view text) {
    std::string out = utf8FromOutside(text);
    const std::size_t size = out.size();
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        // Each replacement keeps the byte count, so size stays right throughout the loop.
        if (c < 0x20 || c == 0x7F) {
            out[i] = ' ';
        } else if (c == 0xEF && size - i > 2 && static_cast<unsigned char>(out[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(out[i + 2]) & 0xFE) == 0xBE) {
            // U+FFFE or U+FFFF: the text is valid UTF-8 here, so 0xEF always leads a character.
            out[i + 2] = static_cast<char>(0xBD);
        }
    }
    return out;
}

std::string cleanTitle(std::string_view text) {
    std::string out = cleanOutsideText(text);
    // The cut comes last because the Latin-1 conversion can double the length of the text.
    cutAtCharacterBoundary(out, maxTitleBytes);
    return out;
}

void cleanMetadataValues(std::map<std::string, std::string>& entries) {
    for (auto& [name, value] : entries) {
        value = cleanTitle(value);
    }
}
