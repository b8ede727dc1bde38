#pragma once

// Taking the in-band metadata out of a relayed stream, so that its audio goes into the ring alone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class SourceMetadataMap;

// Splits a relayed ICY stream into audio and metadata blocks: after every metaint audio bytes comes one
// length byte (units of 16 bytes, 0 to 255) and that many bytes of block text. Keeps its place across
// reads of any size. A plain member of its relay session, used only on that session's strand.
class IcyDemuxer {
  public:
    using AudioSink = std::function<void(const uint8_t*, std::size_t)>;
    using BlockSink = std::function<void(const std::string&)>;

    // Starts a new stream: metaint audio bytes between blocks; 0 means the stream carries no metadata.
    void reset(int metaint);
    bool enabled() const { return metaint > 0; }

    // Hands each run of audio to onAudio (pointing into data) and each complete block text to onBlock,
    // in stream order. onBlock may be empty: blocks are then skipped.
    void feed(const uint8_t* data, std::size_t length, const AudioSink& onAudio, const BlockSink& onBlock);

  private:
    int metaint = 0;
    int bytesUntilMetadata = 0;
    bool inMetadataBlock = false;
    int metadataBytesLeft = 0;
    std::string metadataBuffer;
};

// The update one ICY block text carries: "StreamTitle='…';" with optional "StreamUrl='…';" and
// "json='…';", zero-padded.
struct IcyMetadataUpdate {
    std::string song;
    std::shared_ptr<SourceMetadataMap> metadata;
};

// The update of a block text; empty when the text matches neither form (an empty block included).
// relayMount names the mount whose "/art" path replaces an artwork URL of a known content type, when that
// URL lies on the relay's upstream (upstreamUrl's scheme, host and port); only such a StreamUrl becomes
// the metadata's originArtworkUrl.
std::optional<IcyMetadataUpdate> parseIcyMetadataBlock(const std::string& text, const std::string& relayMount,
                                                       const std::string& upstreamUrl);

// The artwork URL under this server's own "/art" path of the relayed mount, keeping the file name.
std::string rewriteArtworkUrl(const std::string& artworkUrl, const std::string& relayMount);
