#pragma once

// A mid-roll advert as the listeners of a mount play it.

#include <cstdint>
#include <memory>
#include <string>

class SourceMetadataMap;

// One prepared mid-roll advert of a mount's ad break, shared read-only by every listener of the mount
// once it has been handed out. Declared as a class where it is only named, hence the keyword.
class MidrollAd {
  public:
    MidrollAd() = default;
    // Builds the metadata map, holding the single entry "title".
    MidrollAd(std::shared_ptr<std::string> audio, uint32_t durationMs, int32_t offsetMs, std::string title);

    // The whole advert, sent as it is.
    std::shared_ptr<std::string> audio;
    uint32_t durationMs = 0;
    // Start of the advert from the start of its break.
    int32_t offsetMs = 0;
    std::string title;
    std::shared_ptr<SourceMetadataMap> metadata;
};
