// The table of stream formats and the lookups over it.

#include "stream/StreamFormat.h"

#include <array>
#include <cctype>
#include <cmath>

#include "ConfigValues.h"
#include "TextChars.h"

namespace {

// One constant row per stream format drives nearly every lookup here, so callers never compare
// names themselves. A query that starts from a format goes through rowOf to its row and reads one
// column; a query that starts from a content type, a framing or a file name scans the rows in
// order and takes the first match. The two bitrate functions at the end are plain arithmetic and
// do not touch the table. Nothing changes after start-up, so the functions need no order of calls.
struct FormatRow {
    StreamFormat format;
    std::string_view contentType;
    // Other names encoders or upstreams send; empty entries are unused.
    std::array<std::string_view, 2> aliases;
    // Sources store an alias under the format's own name.
    bool aliasStored;
    // The names match in any letter case and with parameters after ";": Ogg encoders vary in both.
    bool looseNames;
    // Empty for a format without framing of its own; an empty optional equals no SyncType, so
    // formatOfSyncType never picks such a row.
    std::optional<SyncType> ringSync;
    // Ends of looped file names; empty entries are unused.
    std::array<std::string_view, 2> fileSuffixes;
    // Can be set for a format that is not cut: Ogg and the transport stream have one although
    // hlsCut is false.
    std::string_view hlsExtension;
    bool hlsCut;
    std::string_view hlsCodecs;
};

// MPEG audio has to stay first, because rowOf falls back on the front row.
constexpr std::array<FormatRow, 5> formats = {{
    {StreamFormat::MPEGAudio, "audio/mpeg", {"", ""}, false, false, SyncType::MPEGAudio, {".mp3", ""}, "mp3", true,
     ""},
    {StreamFormat::ADTS, "audio/aac", {"audio/aacp", ""}, false, false, SyncType::ADTS, {".aac", ""}, "aac", true,
     "mp4a.40.2"},
    {StreamFormat::Ogg, "application/ogg", {"audio/ogg", "audio/x-ogg"}, true, true, SyncType::Ogg, {".ogg", ".opus"},
     "ogg", false, ""},
    {StreamFormat::FLAC, "audio/flac", {"", ""}, false, false, SyncType::FLAC, {".flac", ""}, "", false, ""},
    {StreamFormat::MPEGTS, "video/MP2T", {"", ""}, false, false, std::nullopt, {"", ""}, "ts", false, ""},
}};

const FormatRow& rowOf(StreamFormat format) {
    for (const auto& row : formats) {
        if (row.format == format) {
            return row;
        }
    }
    // A value cast from an unknown integer is treated as MPEG audio, so callers always get a valid
    // reference.
    return formats.front();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values, which a plain char above 127 may be;
        // hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The media type alone: the text before any ";", without the spaces around it.
std::string_view mediaTypeOf(std::string_view contentType) {
    // Without a ";" find gives npos and substr keeps the whole text; "audio/ogg; codecs=opus"
    // becomes "audio/ogg".
    std::string_view type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) {
        type.remove_prefix(1);
    }
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.remove_suffix(1);
    }
    return type;
}

bool rowNames(const FormatRow& row, std::string_view contentType) {
    if (contentType == row.contentType) {
        return true;
    }
    for (const std::string_view alias : row.aliases) {
        if (!alias.empty() && contentType == alias) {
            return true;
        }
    }
    if (!row.looseNames) {
        return false;
    }
    const std::string_view type = mediaTypeOf(contentType);
    if (equalsIgnoringCase(type, row.contentType)) {
        return true;
    }
    for (const std::string_view alias : row.aliases) {
        // The type can be empty here even when the text was not, as with ";x", so an unused alias
        // slot must not match.
        if (!alias.empty() && equalsIgnoringCase(type, alias)) {
            return true;
        }
    }
    return false;
}

const FormatRow* rowOfContentType(std::string_view contentType) {
    if (contentType.empty()) {
        return nullptr;
    }
    for (const auto& row : formats) {
        if (rowNames(row, contentType)) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

std::optional<StreamFormat> formatOfContentType(std::string_view contentType) {
    const FormatRow* row = rowOfContentType(contentType);
    return row != nullptr ? std::optional(row->format) : std::nullopt;
}

std::string_view contentTypeOf(StreamFormat format) { return rowOf(format).contentType; }

// The result is either a literal of the table or the caller's own view, so it must not outlive the
// argument's text. "Audio/OGG; codecs=opus" gives "application/ogg".
std::string_view storedContentType(std::string_view contentType) {
    const FormatRow* row = rowOfContentType(contentType);
    return row != nullptr && row->aliasStored ? row->contentType : contentType;
}

std::optional<SyncType> ringSyncType(StreamFormat format) { return rowOf(format).ringSync; }

std::optional<StreamFormat> formatOfSyncType(SyncType type) {
    for (const auto& row : formats) {
        if (row.ringSync == type) {
            return row.format;
        }
    }
    return std::nullopt;
}

std::optional<StreamFormat> formatOfFileName(std::string_view name) {
    for (const auto& row : formats) {
        for (const std::string_view suffix : row.fileSuffixes) {
            // An empty suffix would count as the end of every name.
            if (!suffix.empty() && endsWith(name, suffix)) {
                return row.format;
            }
        }
    }
    return std::nullopt;
}

bool hlsSegmentable(StreamFormat format) { return rowOf(format).hlsCut; }

std::string_view hlsSegmentExtension(StreamFormat format) { return rowOf(format).hlsExtension; }

bool isHLSSegmentExtension(std::string_view extension) {
    for (const auto& row : formats) {
        if (!row.hlsExtension.empty() && extension == row.hlsExtension) {
            return true;
        }
    }
    return false;
}

std::optional<std::string_view> hlsCodecs(StreamFormat format) {
    const FormatRow& row = rowOf(format);
    // hlsCut decides, not the text: MPEG audio and Ogg both hold "", but only MPEG audio returns a
    // value.
    return row.hlsCut ? std::optional(row.hlsCodecs) : std::nullopt;
}

int hlsTargetDuration(uint64_t segmentBytes, int bitrateKbps) {
    if (bitrateKbps <= 0) {
        return 6;
    }
    // Converting before the multiplication avoids integer overflow. A kilobit counts as 1024 bits:
    // 500000 bytes at 128 give 4000000 / 131072 = 30.5, so 31.
    return static_cast<int>(std::ceil(static_cast<double>(segmentBytes) * 8 / (bitrateKbps * 1024.0)));
}

int64_t listenerHoldBackBytes(const std::string* declaredKbps) {
    if (declaredKbps == nullptr) {
        return 1024;
    }
    const auto kbps = tavl::config::strictInt(*declaredKbps);
    if (!kbps || *kbps < 32 || *kbps > 512) {
        return 1024;
    }
    // 128 gives 3407.9, so 3408 bytes. The 1024 used above is no minimum: 32 gives 852.
    return static_cast<int64_t>(std::ceil(*kbps * 0.026 * 1024));
}
