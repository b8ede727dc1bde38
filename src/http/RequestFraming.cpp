// The framing decision of a request head (version, Host lines, Content-Length and Transfer-Encoding),
// made in the same pass that reads its fields.

#include "http/RequestFraming.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "HttpHelpers.h"
#include "TextChars.h"
#include "http/HeaderFields.h"

namespace {

// Only text is folded, so lowerCase must already be in lower case: a capital in it would never
// match.
bool equalsLower(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (asciiLower(text[i]) != lowerCase[i]) {
            return false;
        }
    }
    return true;
}

// The value of one Content-Length item: 1 to 19 digits, nothing else (no sign, no blank inside).
std::optional<uint64_t> lengthItem(std::string_view item) {
    // Nineteen digits reach at most 9999999999999999999, which is below the 64-bit maximum of
    // 18446744073709551615, so the sum below cannot overflow. Leading zeros count towards the
    // nineteen.
    if (item.empty() || item.size() > 19) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : item) {
        if (!isAsciiDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// The version's verdict when it refuses the head.
std::optional<HeadDecision> versionRefusal(const std::string& httpVersion) {
    // "HTTP/" DIGIT "." DIGIT; the name is case-sensitive.
    const bool wellFormed = httpVersion.size() == 8 && httpVersion.compare(0, 5, "HTTP/") == 0 &&
                            isAsciiDigit(httpVersion[5]) && httpVersion[6] == '.' && isAsciiDigit(httpVersion[7]);
    // The form is judged before the number: "http/1.1" is a bad request, while "HTTP/2.0" is well
    // formed and gets the version verdict.
    if (!wellFormed) {
        return HeadDecision{HeadVerdict::BadRequest, 0};
    }
    if (httpVersion != "HTTP/1.1" && httpVersion != "HTTP/1.0") {
        return HeadDecision{HeadVerdict::VersionNotSupported, 0};
    }
    return std::nullopt;
}

// One pass over the block's lines that decides the framing and, given headers, adds every field to them:
// a refusal found on the way ends the decision but not the reading of the fields.
HeadDecision scanHeaderBlock(const std::string& httpVersion, std::string_view block, HeaderFields* headers) {
    const HeadDecision bad{HeadVerdict::BadRequest, 0};
    // Judged before any line is read, so a version refusal wins over whatever the fields would
    // have caused.
    std::optional<HeadDecision> refusal = versionRefusal(httpVersion);
    const bool http11 = httpVersion == "HTTP/1.1";
    int hostLines = 0;
    int transferEncodingLines = 0;
    bool chunked = false;
    bool haveLength = false;
    uint64_t length = 0;
    std::size_t start = 0;
    // Without headers to fill, the first refusal ends the loop; with them, it runs to the end of
    // the block.
    while (start < block.size() && (headers != nullptr || !refusal)) {
        std::size_t end = findLineEnd(block, start);
        if (end == std::string_view::npos) {
            end = block.size();
        }
        const std::string_view line = block.substr(start, end - start);
        // Steps over one line-end character only. After "Host: a" CR LF, the next line is
        // therefore the empty one between CR and LF, which is skipped below.
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        // A continuation line would join the previous value in one reader and start a field in another.
        if (!refusal && isAsciiSpace(line.front())) {
            refusal = bad;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = trimAsciiSpace(line.substr(0, colon));
        const std::string_view value = trimAsciiSpace(line.substr(colon + 1));
        if (headers != nullptr) {
            headers->addReceived(name, value);
        }
        // The field is stored by now; once the head is refused, the counts below no longer matter.
        if (refusal) {
            continue;
        }
        if (equalsLower(name, "host")) {
            ++hostLines;
        } else if (equalsLower(name, "transfer-encoding")) {
            ++transferEncodingLines;
            // Compares the whole value, so "gzip, chunked" leaves this false and is refused after
            // the loop. A second line overwrites it, but the line count then refuses the head
            // anyway.
            chunked = equalsLower(value, "chunked");
        } else if (equalsLower(name, "content-length")) {
            // A list of equal items is one value; differing items or lines cannot be told apart.
            std::size_t itemStart = 0;
            while (true) {
                const std::size_t comma = value.find(',', itemStart);
                // "5, 5" yields 5 twice and stands as length 5; "5, 6" is refused, and so is "5,"
                // for its empty last item. Since haveLength and length outlive the line, a second
                // Content-Length line is held to the first one's value. Without a comma the count
                // is huge and substr cuts it to the rest of the value.
                const auto item = lengthItem(trimAsciiSpace(value.substr(itemStart, comma - itemStart)));
                if (!item || (haveLength && *item != length)) {
                    refusal = bad;
                    break;
                }
                haveLength = true;
                length = *item;
                if (comma == std::string_view::npos) {
                    break;
                }
                itemStart = comma + 1;
            }
        }
    }
    // Must follow the last addReceived, and runs for a refused head too, because its caller still
    // gets the fields.
    if (headers != nullptr) {
        headers->endReceived();
    }
    if (refusal) {
        return *refusal;
    }
    // Can be decided only once every line is counted. HTTP/1.0 may leave Host out, but neither
    // version may repeat it.
    if (hostLines > 1 || (http11 && hostLines == 0)) {
        return bad;
    }
    if (transferEncodingLines > 0) {
        // A length beside chunked coding would give the body two possible ends, so the pair is
        // refused rather than ranked.
        if (transferEncodingLines > 1 || !chunked || haveLength) {
            return bad;
        }
        return {HeadVerdict::Chunked, 0};
    }
    // "Content-Length: 0" ends here with length 0, not as NoBody.
    if (haveLength) {
        return {HeadVerdict::Length, length};
    }
    return {HeadVerdict::NoBody, 0};
}

} // namespace

HeadDecision decideFraming(const std::string& httpVersion, std::string_view headerBlock) {
    return scanHeaderBlock(httpVersion, headerBlock, nullptr);
}

// The fields are complete even when the decision is a refusal. parseRequestHeaders relies on this:
// it passes an empty version, which is always refused, and drops the decision.
HeadDecision readHeaderBlock(const std::string& httpVersion, std::string_view headerBlock, HeaderFields& headers) {
    return scanHeaderBlock(httpVersion, headerBlock, &headers);
}

HeadDecision decideOverflow(HeadPart part) {
    return {part == HeadPart::RequestLine ? HeadVerdict::UriTooLong : HeadVerdict::HeaderFieldsTooLarge, 0};
}

// Zero means the verdict is no refusal, as for Length, Chunked and NoBody.
int headVerdictStatus(HeadVerdict verdict) {
    switch (verdict) {
    case HeadVerdict::BadRequest:
        return 400;
    case HeadVerdict::UriTooLong:
        return 414;
    case HeadVerdict::HeaderFieldsTooLarge:
        return 431;
    case HeadVerdict::VersionNotSupported:
        return 505;
    default:
        return 0;
    }
}

// Covers the same four verdicts as headVerdictStatus; a refusal added to one needs adding to the
// other.
const char* headVerdictReason(HeadVerdict verdict) {
    switch (verdict) {
    case HeadVerdict::BadRequest:
        return "Bad Request";
    case HeadVerdict::UriTooLong:
        return "URI Too Long";
    case HeadVerdict::HeaderFieldsTooLarge:
        return "Request Header Fields Too Large";
    case HeadVerdict::VersionNotSupported:
        return "HTTP Version Not Supported";
    default:
        return "";
    }
}


bool ChunkedBodySkipper::fail(State state) {
    current = state;
    return false;
}

// Returns how many bytes it consumed. Its position is kept in members, so a body may be split
// between calls at any byte. Reading stops right after the final LF: given
// "5\r\nhello\r\n0\r\n\r\nGET", it returns 15 and leaves "GET" to the caller. Once the state is no
// longer More, it consumes nothing.
std::size_t ChunkedBodySkipper::feed(const char* data, std::size_t size) {
    std::size_t used = 0;
    while (used < size && current == State::More) {
        // The limit counts framing bytes as well as data. This check also keeps limit - taken from
        // wrapping below. A body whose last byte lands exactly on the limit still ends as Done.
        if (taken >= limit) {
            fail(State::TooLarge);
            break;
        }
        if (step == Step::Data) {
            // Chunk data is skipped whole, as far as it has arrived and the limit allows.
            const uint64_t run = std::min<uint64_t>({chunkSize, size - used, limit - taken});
            used += static_cast<std::size_t>(run);
            taken += run;
            chunkSize -= run;
            if (chunkSize == 0) {
                step = Step::DataCR;
            }
            continue;
        }
        const char c = data[used++];
        ++taken;
        // The count includes CR and LF, and restarts at each line's LF.
        if (++lineLength > maxLineLength) {
            fail(State::Malformed);
            break;
        }
        switch (step) {
        case Step::SizeDigits: {
            const int value = hexValue(c);
            // Each digit shifts the size by four bits: "1a" gives 1 * 16 + 10 = 26. Sixteen digits
            // fill 64 bits; a seventeenth matches no branch and is malformed.
            if (value >= 0 && digits < 16) {
                chunkSize = chunkSize * 16 + static_cast<uint64_t>(value);
                ++digits;
            } else if (digits > 0 && (c == ';' || c == ' ' || c == '\t')) {
                step = Step::Extension;
            } else if (digits > 0 && c == '\r') {
                step = Step::SizeLF;
            } else {
                fail(State::Malformed);
            }
            break;
        }
        case Step::Extension:
            if (c == '\r') {
                step = Step::SizeLF;
            } else if (c == '\n') {
                fail(State::Malformed);
            }
            break;
        case Step::SizeLF:
            if (c != '\n') {
                fail(State::Malformed);
                break;
            }
            lineLength = 0;
            // A zero size marks the last chunk, and trailers follow. Otherwise the size is
            // compared with the room left, as adding it to taken could overflow; a chunk too large
            // is refused before its data is read.
            if (chunkSize == 0) {
                step = Step::Trailer;
            } else if (chunkSize > limit - taken) {
                fail(State::TooLarge);
            } else {
                step = Step::Data;
            }
            break;
        case Step::DataCR:
            step = Step::DataLF;
            if (c != '\r') {
                fail(State::Malformed);
            }
            break;
        case Step::DataLF:
            if (c != '\n') {
                fail(State::Malformed);
                break;
            }
            step = Step::SizeDigits;
            // chunkSize needs no reset, since skipping the data has counted it down to 0.
            digits = 0;
            lineLength = 0;
            break;
        case Step::Trailer:
            if (c == '\r') {
                // A CR as the line's first byte means an empty line, which ends the body; after
                // other bytes it only ends one trailer field.
                step = lineLength == 1 ? Step::EndLF : Step::TrailerLF;
            } else if (c == '\n') {
                fail(State::Malformed);
            }
            break;
        case Step::TrailerLF:
            if (c != '\n') {
                fail(State::Malformed);
                break;
            }
            step = Step::Trailer;
            lineLength = 0;
            break;
        case Step::EndLF:
            if (c != '\n') {
                fail(State::Malformed);
                break;
            }
            current = State::Done;
            break;
        // Handled ahead of the switch, so never reached here.
        case Step::Data:
            break;
        }
    }
    return used;
}
