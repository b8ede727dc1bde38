// Small HTTP and path helpers: base64, percent-decoding, header blocks and lookups, dates, URLs and
// the MIME type tables.

#include "HttpHelpers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <locale>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <fmt/format.h>

#include "ServerConfig.h"

namespace {

// Turns raw request text into checked values and builds text for answers. Most functions work on
// their arguments alone and can be called in any order; makeAbsoluteUrl also reads the
// configuration. What lasts between calls is the date text cached per thread and the MIME tables,
// which are built on first use and then only read. Some helpers build on others: percentDecode on
// hexValue, parseHeaderBlock on findLineEnd and trimAsciiSpace, basicCredentialsOf on
// base64Decode, and the extension table on the MIME type table. Bad input is reported through the
// result or a flag.
constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeBase64Values() {
    std::array<int8_t, 256> values{};
    // -1 marks a byte outside the alphabet; base64Decode stops there. The real values, 0 to 63,
    // fit in int8_t beside it.
    values.fill(-1);
    for (std::size_t i = 0; i < base64Alphabet.size(); ++i) {
        // The cast keeps the index in 0 to 255 where char is signed.
        values[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<int8_t>(i);
    }
    return values;
}

constexpr std::array<int8_t, 256> base64Values = makeBase64Values();

// One left-to-right pass over non-overlapping occurrences; text joined by a removal is not rescanned.
void removeAll(std::string& text, std::string_view needle) {
    // Kept pieces are copied into a new string, so many matches cost one pass instead of a shift
    // of the tail for each. The needle must not be empty: start would then never move on and the
    // loop would not end.
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t found = text.find(needle); found != std::string::npos;
         found = text.find(needle, start)) {
        result.append(text, start, found - start);
        start = found + needle.size();
    }
    result.append(text, start, std::string::npos);
    text = std::move(result);
}

} // namespace

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::string base64Encode(const std::string& bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                         static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                         static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
        out.push_back(base64Alphabet[(group >> 18) & 0x3F]);
        out.push_back(base64Alphabet[(group >> 12) & 0x3F]);
        out.push_back(base64Alphabet[(group >> 6) & 0x3F]);
        out.push_back(base64Alphabet[group & 0x3F]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The one or two bytes left over take the high end of the group and the low bits stay
        // zero. "A" (65) gives 65 << 16, whose top two sextets are 16 and 16, so the result is
        // "QQ==".
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) {
            group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out.push_back(base64Alphabet[(group >> 18) & 0x3F]);
        out.push_back(base64Alphabet[(group >> 12) & 0x3F]);
        out.push_back(rest == 2 ? base64Alphabet[(group >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (char c : text) {
        int8_t value = base64Values[static_cast<unsigned char>(c)];
        // Padding, white space and any other foreign byte end the decoding without an error; what
        // was decoded so far is returned.
        if (value < 0) {
            break;
        }
        group = group << 6 | static_cast<uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>((group >> 16) & 0xFF));
            out.push_back(static_cast<char>((group >> 8) & 0xFF));
            out.push_back(static_cast<char>(group & 0xFF));
            group = 0;
            count = 0;
        }
    }
    // Two characters carry 12 bits, of which the low 4 are filler; three carry 18, with 2 of
    // filler. For "QQ==" the group is 16 << 6 | 16 = 1040, and 1040 >> 4 = 65, "A". A single
    // left-over character holds less than a byte and is dropped.
    if (count == 2) {
        out.push_back(static_cast<char>((group >> 4) & 0xFF));
    } else if (count == 3) {
        out.push_back(static_cast<char>((group >> 10) & 0xFF));
        out.push_back(static_cast<char>((group >> 2) & 0xFF));
    }
    return out;
}

std::string percentDecode(const std::string& input, bool& ok) {
    std::string out;
    // Bounds the room taken up front; a longer result grows as it is filled.
    out.reserve(std::min<std::size_t>(input.size(), 1000000));
    for (std::size_t i = 0; i < input.size(); ++i) {
        char c = input[i];
        // A '%' with fewer than two characters after it is copied as it stands and leaves ok
        // alone: "50%" stays "50%".
        if (c != '%' || i + 2 >= input.size()) {
            out.push_back(c);
            continue;
        }
        int high = hexValue(input[i + 1]);
        int low = hexValue(input[i + 2]);
        // Refusing %25 keeps a later decoding step from turning "%252e" into a dot we never checked.
        if (high < 0 || low < 0 || (high << 4 | low) == '%') {
            ok = false;
            return input;
        }
        out.push_back(static_cast<char>(high << 4 | low));
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    ok = true;
    return out;
}

void sanitizePath(std::string& path) {
    // Repeated because a removal can join a new sequence: "....\/x" becomes "../x" in the first
    // pass and "x" in the second. Each pass shortens the path, so the loop ends. A path with
    // neither sequence is not touched at all.
    while (path.find("../") != std::string::npos || path.find("..\\") != std::string::npos) {
        removeAll(path, "../");
        removeAll(path, "./");
        removeAll(path, "..\\");
        removeAll(path, ".\\");
        removeAll(path, "\\\\");
    }
}

bool isPathWithin(const std::string& path, const std::string& directory) {
    // Comparing whole elements rather than characters keeps "/srv/www2" out of "/srv/www".
    const std::filesystem::path full(path);
    std::filesystem::path root(directory);
    // A directory written with a trailing separator ends in an empty element that no path would match.
    if (!root.empty() && !root.has_filename() && root.has_parent_path() && root != root.root_path()) {
        root = root.parent_path();
    }
    auto p = full.begin();
    auto d = root.begin();
    for (; p != full.end() && d != root.end(); ++p, ++d) {
        if (*p != *d) {
            return false;
        }
    }
    // False when path ran out first, as "/srv" does against "/srv/www". An empty directory has no
    // elements and so matches every path.
    return d == root.end();
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result points into the caller's characters, which must outlive it; text of white space alone
// gives an empty view.
std::string_view trimAsciiSpace(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isAsciiSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::size_t findLineEnd(std::string_view text, std::size_t from) {
    if (from >= text.size()) {
        return std::string_view::npos;
    }
    const char* begin = text.data() + from;
    const std::size_t rest = text.size() - from;
    const auto* lineFeed = static_cast<const char*>(std::memchr(begin, '\n', rest));
    // The search for a CR covers only the part before the LF, so a CR in a later line is not taken
    // for this one's end.
    const std::size_t line = lineFeed != nullptr ? static_cast<std::size_t>(lineFeed - begin) : rest;
    // A CR ends the line where it stands, before the LF when both are there.
    if (const auto* carriageReturn = static_cast<const char*>(std::memchr(begin, '\r', line))) {
        return from + static_cast<std::size_t>(carriageReturn - begin);
    }
    return lineFeed != nullptr ? from + line : std::string_view::npos;
}

void parseHeaderBlock(std::string_view block, std::map<std::string, std::string>& headers) {
    // Lines end at every CR and every LF; a line without a colon is passed over. Names are lower-cased
    // in ASCII and trimmed, values trimmed; of a repeated name the last value stays.
    std::size_t start = 0;
    // start may equal the size: that last round sees an empty line, and start then passes the size
    // and ends the loop. The LF of a CR LF pair likewise shows up as an empty line, which has no
    // colon.
    while (start <= block.size()) {
        std::size_t end = findLineEnd(block, start);
        if (end == std::string::npos) {
            end = block.size();
        }
        const std::string_view line(block.data() + start, end - start);
        start = end + 1;
        // The first colon divides, so a value may hold more of them: "host: a:80" gives "a:80".
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string name(trimAsciiSpace(line.substr(0, colon)));
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        headers.try_emplace(std::move(name)).first->second.assign(trimAsciiSpace(line.substr(colon + 1)));
    }
}

bool isWebUrl(const std::string& url) {
    const auto startsWith = [&url](std::string_view prefix) {
        return url.size() >= prefix.size() &&
               boost::algorithm::iequals(std::string_view(url).substr(0, prefix.size()), prefix);
    };
    return startsWith("http://") || startsWith("https://");
}

// Returns a copy, which the caller may keep past this thread's next call.
std::string httpDateNow() { return httpDateText(); }

const std::string& httpDateText() {
    // Both tables follow the counting of std::tm: tm_wday starts at 0 for Sunday, tm_mon at 0 for
    // January. Fixed names keep the date in English under any locale.
    static constexpr std::array<const char*, 7> dayNames = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> monthNames = {"Jan", "Feb", "Mar", "Apr",
                                                               "May", "Jun", "Jul", "Aug",
                                                               "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // Every answer of a second carries the same text: it is made once per second and thread.
    thread_local std::time_t madeFor = -1;
    thread_local std::string text;
    if (now == madeFor) {
        return text;
    }
    std::tm utc{};
    gmtime_r(&now, &utc);
    text = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", dayNames.at(utc.tm_wday), utc.tm_mday,
                       monthNames.at(utc.tm_mon), utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    // Set only after the text is complete, so an exception while building it does not mark the old
    // text as current.
    madeFor = now;
    return text;
}

std::string makeAbsoluteUrl(bool tls, uint16_t port, const std::string& host, const std::string& path) {
    const std::string& baseUrl = getConfig()->baseUrl;
    if (!baseUrl.empty()) {
        return baseUrl + path;
    }
    std::string url = (tls ? "https://" : "http://") + host;
    if (port != 0 && port != (tls ? 443 : 80)) {
        url += fmt::format(":{}", port);
    }
    url += path;
    return url;
}

std::string uriRangeText(const UriTextRangeA& range) {
    if (range.first == nullptr || range.afterLast == nullptr) {
        return {};
    }
    return std::string(range.first, range.afterLast);
}

// An empty segment still adds its "/"; a URL without segments gives an empty string, not "/".
std::string uriPathToString(const ParsedUri& parsed) {
    std::string path;
    for (const UriPathSegmentA* segment = parsed.uri.pathHead; segment != nullptr;
         segment = segment->next) {
        path.push_back('/');
        if (segment->text.first != nullptr && segment->text.afterLast != nullptr) {
            path.append(segment->text.first, segment->text.afterLast);
        }
    }
    return path;
}

// Keys carry the dot and are lower case, and lookups are exact: neither "html" nor ".HTML" is
// found.
const std::map<std::string, std::string>& mimeTypesByExtension() {
    static const std::map<std::string, std::string> table = {
        {".txt", "text/plain"},
        {".html", "text/html"},
        {".css", "text/css"},
        {".xml", "text/xml"},
        {".gif", "image/gif"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"},
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".m3u", "audio/mpegurl"},
        {".ts", "video/MP2T"},
        {".pls", "audio/x-scpls"},
        {".mp3", "audio/mpeg"},
        {".aac", "audio/aac"},
        {".ogg", "application/ogg"},
        {".opus", "audio/opus"},
        {".mp4", "video/mp4"},
    };
    return table;
}

const std::map<std::string, std::string>& extensionsByMimeType() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> byType;
        // Key order decides which extension a shared type keeps: ".jpg" sorts after ".jpeg".
        for (const auto& [extension, mimeType] : mimeTypesByExtension()) {
            byType[mimeType] = extension;
        }
        // The loop leaves ".m3u" for "audio/mpegurl"; this replaces it, so that both playlist
        // types give ".m3u8".
        byType["audio/mpegurl"] = ".m3u8";
        byType["application/vnd.apple.mpegurl"] = ".m3u8";
        return byType;
    }();
    return table;
}

const std::string& mimeTypeForExtension(const std::string& extension) {
    static const std::string fallback = "application/octet-stream";
    const auto& table = mimeTypesByExtension();
    auto it = table.find(extension);
    return it != table.end() ? it->second : fallback;
}

// The match is exact, so a value with parameters gives the fallback; mimeTypeFromContentType cuts
// them off first.
const std::string& extensionForMimeType(const std::string& mimeType) {
    static const std::string fallback = ".unknown";
    const auto& table = extensionsByMimeType();
    auto it = table.find(mimeType);
    return it != table.end() ? it->second : fallback;
}

// Returns the first piece between semicolons that lacks "charset", with its spaces kept, or the
// whole value when every piece has it.
std::string mimeTypeFromContentType(const std::string& contentType) {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, contentType, boost::algorithm::is_any_of(";"));
    for (const std::string& piece : pieces) {
        if (piece.find("charset") == std::string::npos) {
            return piece;
        }
    }
    return contentType;
}

BasicCredentials basicCredentialsOf(const std::string* authorization) {
    BasicCredentials credentials;
    if (authorization == nullptr) {
        return credentials;
    }
    // Set ahead of the checks so that each early return below reports Malformed; Read is set only
    // once all have passed.
    credentials.state = BasicCredentials::State::Malformed;
    const std::string& value = *authorization;
    // The scheme's name matches in any letter case.
    const std::string lowered = boost::algorithm::to_lower_copy(value);
    const auto scheme = lowered.find("basic ");
    if (scheme == std::string::npos || lowered.find("basic ", scheme + 1) != std::string::npos) {
        return credentials;
    }
    // Cut from value, not from lowered, as letter case matters in base64; lower-casing keeps the
    // length, so the position fits both. Trimming matters because base64Decode would stop at a
    // leading space.
    const std::string decoded = base64Decode(boost::algorithm::trim_copy(value.substr(scheme + 6)));
    const auto colon = decoded.find(':');
    if (decoded.empty() || colon == std::string::npos) {
        return credentials;
    }
    credentials.state = BasicCredentials::State::Read;
    // The first colon divides, so a password may contain colons: "a:b:c" gives user "a" and
    // password "b:c". Either part may be empty.
    credentials.user = decoded.substr(0, colon);
    credentials.password = decoded.substr(colon + 1);
    return credentials;
}
