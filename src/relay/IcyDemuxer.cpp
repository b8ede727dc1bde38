// The split of a relayed ICY stream into audio and metadata blocks, and the reading of a block's text.

#include "relay/IcyDemuxer.h"

#include <algorithm>

#include <uriparser/Uri.h>

#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "client/OneShotRequest.h"
#include "stream/MetadataJSON.h"
#include "stream/SourceMetadata.h"

void IcyDemuxer::reset(int metaintIn) {
    metaint = std::max(metaintIn, 0);
    bytesUntilMetadata = metaint;
    inMetadataBlock = false;
    metadataBytesLeft = 0;
    metadataBuffer.clear();
}

void IcyDemuxer::feed(const uint8_t* data, std::size_t length, const AudioSink& onAudio, const BlockSink& onBlock) {
    if (metaint <= 0) {
        if (length > 0) {
            onAudio(data, length);
        }
        return;
    }
    std::size_t offset = 0;
    while (offset < length) {
        const std::size_t left = length - offset;
        if (!inMetadataBlock && bytesUntilMetadata > 0) {
            const std::size_t audio = std::min(left, static_cast<std::size_t>(bytesUntilMetadata));
            onAudio(data + offset, audio);
            bytesUntilMetadata -= static_cast<int>(audio);
            offset += audio;
            continue;
        }
        if (!inMetadataBlock) {
            // The length byte is unsigned: up to 255 units of 16 bytes.
            metadataBytesLeft = static_cast<int>(data[offset]) * 16;
            ++offset;
            inMetadataBlock = true;
            metadataBuffer.clear();
        }
        const std::size_t text = std::min(length - offset, static_cast<std::size_t>(metadataBytesLeft));
        metadataBuffer.append(reinterpret_cast<const char*>(data + offset), text);
        metadataBytesLeft -= static_cast<int>(text);
        offset += text;
        if (metadataBytesLeft > 0) {
            return;
        }
        inMetadataBlock = false;
        bytesUntilMetadata = metaint;
        if (onBlock) {
            onBlock(metadataBuffer);
        }
        metadataBuffer.clear();
    }
}

namespace {

bool isFieldLineEnd(char c) { return c == '\n' || c == '\r'; }

// The value of a "name='value';" field starting at pos: the text up to the first "';", which may not
// cross a line end. On success pos moves behind the "';".
std::optional<std::string> takeField(const std::string& text, std::size_t& pos, const std::string& name) {
    if (text.compare(pos, name.size(), name) != 0) {
        return std::nullopt;
    }
    const std::size_t begin = pos + name.size();
    for (std::size_t i = begin; i + 1 < text.size(); ++i) {
        if (isFieldLineEnd(text[i])) {
            return std::nullopt;
        }
        if (text[i] == '\'' && text[i + 1] == ';') {
            pos = i + 2;
            return text.substr(begin, i - begin);
        }
    }
    return std::nullopt;
}

const std::string titleField = "StreamTitle='";

} // namespace

std::optional<IcyMetadataUpdate> parseIcyMetadataBlock(const std::string& text, const std::string& relayMount,
                                                       const std::string& upstreamUrl) {
    IcyMetadataUpdate update;
    update.metadata = std::make_shared<SourceMetadataMap>();
    if (text.find(';') == std::string::npos) {
        // Without any ";" the title must run to the closing quote at the very end of the text.
        for (std::size_t start = text.find(titleField); start != std::string::npos;
             start = text.find(titleField, start + 1)) {
            const std::size_t begin = start + titleField.size();
            if (text.size() > begin && text.back() == '\'' &&
                std::none_of(text.begin() + static_cast<std::ptrdiff_t>(begin), text.end(), isFieldLineEnd)) {
                update.song = text.substr(begin, text.size() - 1 - begin);
                return update;
            }
        }
        return std::nullopt;
    }
    for (std::size_t start = text.find(titleField); start != std::string::npos;
         start = text.find(titleField, start + 1)) {
        std::size_t pos = start;
        const auto title = takeField(text, pos, titleField);
        if (!title) {
            continue;
        }
        update.song = *title;
        const auto url = takeField(text, pos, "StreamUrl='");
        const auto json = takeField(text, pos, "json='");
        if (json) {
            *update.metadata = metadataMapFromJSON(*json);
        }
        // Artwork on the relay's upstream is served from here through the origin cache; artwork anywhere
        // else is passed on as it is, for the listeners to fetch: the edge never fetches it.
        if (url) {
            (*update.metadata)["artwork_url"] = *url;
            if (sameOrigin(*url, upstreamUrl)) {
                update.metadata->originArtworkUrl = *url;
            }
        }
        const auto artwork = update.metadata->find("artwork_url");
        if (artwork != update.metadata->end() && update.metadata->count("art_content_type") != 0 &&
            sameOrigin(artwork->second, upstreamUrl)) {
            artwork->second = rewriteArtworkUrl(artwork->second, relayMount);
        }
        return update;
    }
    return std::nullopt;
}

std::string rewriteArtworkUrl(const std::string& artworkUrl, const std::string& relayMount) {
    ParsedUri parsed;
    parsed.text = artworkUrl;
    const char* errorPos = nullptr;
    parsed.valid = uriParseSingleUriA(&parsed.uri, parsed.text.c_str(), &errorPos) == URI_SUCCESS;
    const std::string path = parsed.valid ? uriPathToString(parsed) : std::string();
    uriFreeUriMembersA(&parsed.uri);
    const std::size_t slash = path.rfind('/');
    const std::string file = slash == std::string::npos ? std::string() : path.substr(slash);
    const ServerConfig* config = getConfig();
    return makeAbsoluteUrl(!config->sslCertificate.empty(), 0, config->hostname, "/art" + relayMount + file);
}
