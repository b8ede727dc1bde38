#pragma once

// The in-band metadata blocks a listener's player reads between the audio.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class SourceMetadataMap;

// The ICY metadata block of one listener: the length byte (units of 16 bytes), then the text, padded
// with zeros to the units. It keeps the text it last sent, so that a block repeating it is the single
// byte 0. A plain member of its HTTPListenerSession, used only on the session's strand; the session's
// ListenerSendState places the blocks between the audio every metaInt bytes.
class IcyBlockWriter {
  public:
    // The stored text's room: the length byte, then at most 4096 bytes of text with its zero.
    static constexpr std::size_t metadataBufferSize = 4097;
    // The buffer starts this small and grows to what the longest text needs.
    static constexpr std::size_t metadataBufferInitialSize = 65;
    // The longest text a block of 255 units (4080 bytes) carries with its terminating zero.
    static constexpr std::size_t metadataTextLimit = 16 * 255 - 1;

    // "StreamTitle='...';", then "StreamUrl='...';" with the metadata's artwork_url and, with withJson,
    // "json='...';" with the whole metadata; zero bytes are left out, and a text longer than the largest
    // block is cut so that it still ends with its closing quote.
    static std::string blockText(const std::string& title, const SourceMetadataMap* metadata, bool withJson);

    // Blocks are only built once enabled (a listener that asked for ICY metadata).
    void enable();
    bool enabled() const { return metadataBuffer != nullptr; }

    // Builds the next block and returns its size on the wire; data() then holds it. stamp is the
    // source's metadata stamp (0: none, or an advert's): with the stamp of the stored text the block is
    // the single byte 0, built without asking for the text. Otherwise text() gives the text.
    template <typename TextOf> std::size_t build(uint64_t stamp, TextOf&& text) {
        if (stamp != 0 && stamp == textStamp) {
            metadataBuffer[0] = 0;
            return 1;
        }
        textStamp = stamp;
        return store(text());
    }
    const uint8_t* data() const { return metadataBuffer.get(); }

    // The block last built never went out: the next one carries its text again.
    void forget();

  private:
    std::size_t store(const std::string& text);

    // Byte 0 the unit count of the last block, then the text last sent, zero-terminated and zero-padded.
    std::unique_ptr<uint8_t[]> metadataBuffer;
    std::size_t metadataBufferCapacity = 0;
    // The source's metadata stamp when the stored text was built.
    uint64_t textStamp = 0;
};
