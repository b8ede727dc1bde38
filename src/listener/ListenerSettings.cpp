// A listener's settings from its source, its player's request and its mount.

#include "listener/ListenerSettings.h"

#include "HttpHelpers.h"
#include "SignedDecimal.h"
#include "stream/StreamFormat.h"

#include <optional>

namespace {

// An unsigned 32-bit decimal with an optional sign; a minus sign wraps the value modulo 2^32.
std::optional<uint32_t> parseTimeLimit(const std::string& text) {
    const auto parsed = parseSignedDecimal(text, UINT32_MAX);
    if (!parsed) {
        return std::nullopt;
    }
    const auto result = static_cast<uint32_t>(parsed->magnitude);
    return parsed->negative ? static_cast<uint32_t>(0U - result) : result;
}

bool isServerAgent(const HeaderFields& headers) {
    const std::string* agent = findHeader(headers, "user-agent");
    const std::string userAgent = agent != nullptr ? *agent : std::string();
    return userAgent == "tavlostream" || userAgent.find("Icecast") != std::string::npos;
}

bool isOggMount(const HeaderFields& sourceHeaders) {
    const std::string* type = findHeader(sourceHeaders, "content-type");
    return formatOfContentType(type != nullptr ? *type : std::string()) == StreamFormat::Ogg;
}

} // namespace

ListenerSettings ListenerSettings::of(const Inputs& in, const ListenerSessionOptions& options) {
    ListenerSettings settings;
    settings.pollIntervalMs =
        options.pollIntervalMs +
        (options.pollSpreadMs > 0
             ? static_cast<int>(in.listenerId % static_cast<uint64_t>(options.pollSpreadMs))
             : 0);
    if (in.oggCodec == AudioCodec::FLAC) {
        settings.pollIntervalMs = options.flacPollIntervalMs;
    }
    settings.holdBackBytes = options.holdBackBytes
                                 ? *options.holdBackBytes
                                 : listenerHoldBackBytes(findHeader(in.sourceHeaders, "ice-bitrate"));
    settings.serverTypeClient = isServerAgent(in.requestHeaders);
    // Ogg carries its titles in its own comment headers, and players (mplayer, streamripper) and relaying
    // servers cannot take ICY blocks inside Ogg pages: no listener of an Ogg mount gets them.
    settings.icyBlocks = in.icyMetadata != 0 && !isOggMount(in.sourceHeaders);
    if (settings.icyBlocks) {
        settings.metaInt = settings.serverTypeClient ? options.serverMetaInt : options.metaInt;
    }
    const std::string* extmeta = findHeader(in.requestHeaders, "icy-extmeta");
    settings.extendedMetadata = extmeta != nullptr ? *extmeta == "1" : in.inlineExtendedMetadata;
    settings.timeLimitSeconds = in.mountTimeLimit;
    // Only the listener_add webhook's answer can supply this header: admission removes a player's own copy.
    if (const std::string* limit = findHeader(in.requestHeaders, "icecast-auth-timelimit")) {
        if (const auto parsed = parseTimeLimit(*limit)) {
            settings.timeLimitSeconds = *parsed;
        }
    }
    settings.headOnly = in.headOnly;
    settings.startMode = in.startMode;
    return settings;
}
