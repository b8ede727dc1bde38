#pragma once

// Text from outside (encoder and upstream headers, webhook answers, titles) made safe where it enters: it
// becomes valid UTF-8 with no control byte, so it can go into a response head, an XML or JSON document or
// a log line as it is. Titles are also bounded in length.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

// The longest title kept, in bytes of UTF-8. A listener's ICY block cuts the title shorter still.
inline constexpr std::size_t maxTitleBytes = 4096;

// Whether text is well-formed UTF-8: no stray or missing continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Text that is valid UTF-8 unchanged; any other text read as Latin-1 and converted to UTF-8 (older
// encoders send their titles that way).
std::string utf8FromOutside(std::string_view text);

// Shortens text to at most maxBytes, never inside a UTF-8 sequence.
void cutAtCharacterBoundary(std::string& text, std::size_t maxBytes);

// utf8FromOutside, then every control byte (CR, LF, NUL, ESC, TAB, DEL, ...) becomes a space and the
// non-characters U+FFFE and U+FFFF become U+FFFD (none of them may appear in an XML document).
std::string cleanOutsideText(std::string_view text);

// cleanOutsideText, cut to maxTitleBytes.
std::string cleanTitle(std::string_view text);

// cleanOutsideText applied to every value (header values; the names are the caller's to check).
template <class Headers>
void cleanHeaderValues(Headers& headers) {
    for (auto& field : headers) {
        field.second = cleanOutsideText(field.second);
    }
}

// cleanTitle applied to every value (the entries of a metadata update).
void cleanMetadataValues(std::map<std::string, std::string>& entries);
