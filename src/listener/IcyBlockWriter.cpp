// The ICY metadata block of a listener: its text from the title and metadata, and the block with its
// length byte and padding, or the single byte 0 when the text is the one last sent.

#include "listener/IcyBlockWriter.h"

#include "stream/MetadataJSON.h"
#include "stream/SourceMetadata.h"

#include <algorithm>
#include <cstring>

namespace {

void appendWithoutZeros(std::string& out, const std::string& value) {
    for (const char c : value) {
        if (c != '\0') {
            out += c;
        }
    }
}

} // namespace

std::string IcyBlockWriter::blockText(const std::string& title, const SourceMetadataMap* metadata, bool withJson) {
    // A zero byte would end the text early and leave the block without its closing quote.
    std::string text = "StreamTitle='";
    appendWithoutZeros(text, title);
    text += "';";
    if (metadata != nullptr) {
        if (const auto it = metadata->find("artwork_url"); it != metadata->end()) {
            text += "StreamUrl='";
            appendWithoutZeros(text, it->second);
            text += "';";
        }
        if (withJson) {
            text += "json='";
            appendWithoutZeros(text, metadataMapToJSON(*metadata));
            text += "';";
        }
    }
    if (text.size() > metadataTextLimit) {
        text.resize(metadataTextLimit - 2);
        text += "';";
    }
    return text;
}

void IcyBlockWriter::enable() {
    metadataBuffer = std::make_unique<uint8_t[]>(metadataBufferInitialSize);
    metadataBufferCapacity = metadataBufferInitialSize;
}

void IcyBlockWriter::forget() {
    std::memset(metadataBuffer.get(), 0, 2);
    textStamp = 0;
}

std::size_t IcyBlockWriter::store(const std::string& text) {
    char* stored = reinterpret_cast<char*>(metadataBuffer.get() + 1);
    constexpr std::size_t textRoom = metadataBufferSize - 1;
    if (std::strncmp(text.c_str(), stored, textRoom) == 0) {
        metadataBuffer[0] = 0;
    } else {
        // The text up to its first zero byte, cut to what the stored copy holds.
        const std::size_t length = std::min(std::strlen(text.c_str()), textRoom - 1);
        const std::size_t n = std::min(length + 1, textRoom);
        const auto units = std::min<std::size_t>((n + 16) / 16, 255);
        // Room for the block on the wire and for the whole stored text with its zero.
        const std::size_t needed = std::max(1 + 16 * units, length + 2);
        if (needed > metadataBufferCapacity) {
            metadataBuffer = std::make_unique<uint8_t[]>(needed);
            metadataBufferCapacity = needed;
            stored = reinterpret_cast<char*>(metadataBuffer.get() + 1);
        }
        std::memset(stored, 0, metadataBufferCapacity - 1);
        std::memcpy(stored, text.data(), length);
        metadataBuffer[0] = static_cast<uint8_t>(units);
    }
    return 1 + 16 * static_cast<std::size_t>(metadataBuffer[0]);
}
