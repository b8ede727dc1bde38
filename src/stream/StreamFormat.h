#pragma once

// What the server knows of each stream format, in one table: the content types encoders, relays and
// files name it by, the framing a mount's readers sync to, the names of its files, what HLS makes of
// it, and the numbers that follow from a stream's bitrate. Callers ask here instead of comparing content
// types themselves; a new format is one row in StreamFormat.cpp (and a SyncType when its framing is new).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream/StreamAudioBuffer.h"

enum class StreamFormat : int {
    MPEGAudio,
    ADTS,
    Ogg,
    FLAC,
    MPEGTS,
};

// The format a content type names: its own name or an alias ("audio/aacp", "audio/ogg"), compared
// exactly as encoders and upstreams send it (case and parameters count), except the Ogg names
// ("application/ogg", "audio/ogg", "audio/x-ogg"), which match in any case and with parameters; nullopt
// for any other type.
std::optional<StreamFormat> formatOfContentType(std::string_view contentType);

// The format's own content type ("application/ogg" for Ogg, "audio/aac" for ADTS).
std::string_view contentTypeOf(StreamFormat format);

// The content type a source keeps for the one it announced: every Ogg name becomes "application/ogg", so
// that every reader compares one name; every other type, "audio/aacp" included, stays as it came.
std::string_view storedContentType(std::string_view contentType);

// The framing a source and its listeners sync the ring to; nullopt for a transport stream, which a
// source passes on as it arrives.
std::optional<SyncType> ringSyncType(StreamFormat format);

// The format whose ring framing is type.
std::optional<StreamFormat> formatOfSyncType(SyncType type);

// The format of a looped file, by the end of its name (".mp3", ".aac", ".ogg", ".opus", ".flac",
// case-sensitive); nullopt for any other name.
std::optional<StreamFormat> formatOfFileName(std::string_view name);

// ---- HLS

// Whether the segmenter cuts the format into segments (MPEG audio and ADTS).
bool hlsSegmentable(StreamFormat format);

// The extension of the format's segment files, without its dot ("mp3", "aac", "ts", "ogg"); empty for a
// format the segmenter has no name for.
std::string_view hlsSegmentExtension(StreamFormat format);

// Whether an extension (without its dot) is one that hlsSegmentExtension gives.
bool isHLSSegmentExtension(std::string_view extension);

// The master playlist's CODECS text for a segmentable format; empty when the attribute is left out
// (MPEG audio); nullopt for a format the segmenter does not cut.
std::optional<std::string_view> hlsCodecs(StreamFormat format);

// Seconds a segment of segmentBytes lasts at the bitrate, rounded up; 6 when the bitrate is not known
// (0 or less).
int hlsTargetDuration(uint64_t segmentBytes, int bitrateKbps);

// ---- Listeners

// The newest bytes a listener keeps back from the write position: 26.6 bytes per declared kbit/s (the
// source's "ice-bitrate" text; whole numbers from 32 to 512 count), about 213 ms of audio; 1024 when none
// is declared or the value does not count.
int64_t listenerHoldBackBytes(const std::string* declaredKbps);
