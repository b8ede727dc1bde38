// The table of stream formats and the lookups over it.

#include "stream/StreamFormat.h"

#include <array>
#include <cmath>

#include "ConfigValues.h"

namespace {

struct FormatRow {
    StreamFormat format;
    std::string_view contentType;
    // Another name encoders or upstreams send; empty for none.
    std::string_view alias;
    // Sources store the alias under the format's own name.
    bool aliasStored;
    std::optional<SyncType> ringSync;
    // Ends of looped file names; empty entries are unused.
    std::array<std::string_view, 2> fileSuffixes;
    std::string_view hlsExtension;
    bool hlsCut;
    std::string_view hlsCodecs;
};

constexpr std::array<FormatRow, 5> formats = {{
    {StreamFormat::MPEGAudio, "audio/mpeg", "", false, SyncType::MPEGAudio, {".mp3", ""}, "mp3", true, ""},
    {StreamFormat::ADTS, "audio/aac", "audio/aacp", false, SyncType::ADTS, {".aac", ""}, "aac", true, "mp4a.40.2"},
    {StreamFormat::Ogg, "application/ogg", "audio/ogg", true, SyncType::Ogg, {".ogg", ".opus"}, "ogg", false, ""},
    {StreamFormat::FLAC, "audio/flac", "", false, SyncType::FLAC, {".flac", ""}, "", false, ""},
    {StreamFormat::MPEGTS, "video/MP2T", "", false, std::nullopt, {"", ""}, "ts", false, ""},
}};

const FormatRow& rowOf(StreamFormat format) {
    for (const auto& row : formats) {
        if (row.format == format) {
            return row;
        }
    }
    return formats.front();
}

const FormatRow* rowOfContentType(std::string_view contentType) {
    if (contentType.empty()) {
        return nullptr;
    }
    for (const auto& row : formats) {
        if (contentType == row.contentType || contentType == row.alias) {
            return &row;
        }
    }
    return nullptr;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return !suffix.empty() && text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

std::optional<StreamFormat> formatOfContentType(std::string_view contentType) {
    const FormatRow* row = rowOfContentType(contentType);
    return row != nullptr ? std::optional(row->format) : std::nullopt;
}

std::string_view contentTypeOf(StreamFormat format) { return rowOf(format).contentType; }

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
            if (endsWith(name, suffix)) {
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
    return row.hlsCut ? std::optional(row.hlsCodecs) : std::nullopt;
}

int hlsTargetDuration(uint64_t segmentBytes, int bitrateKbps) {
    if (bitrateKbps <= 0) {
        return 6;
    }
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
    return static_cast<int64_t>(std::ceil(*kbps * 0.026 * 1024));
}
