// Feeds arbitrary bytes to the readers of JSON documents from outside: the ads document (as the manage
// API and the mid-roll webhook hand it over) and a metadata update's "json" field. A document that
// reads must keep to the bounds: at most 32 adverts, each with a URL, and the total their sum. Inputs
// that nest deeper than the bound must be refused without a parse.

#include <cstddef>
#include <cstdint>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "JSONInput.h"
#include "ads/AdInserter.h"
#include "stream/MetadataJSON.h"
#include "stream/SourceMetadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        // Refusals are logged (escaping included), then dropped.
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("ads-fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto document = parseAdsDocument(text, "/live", &why);
    const bool deep = !jsonNestingWithin(text);
    if (deep && (document || why != jsonTooDeepText)) {
        __builtin_trap();
    }
    if (document) {
        if (document->ads.size() > maxAdvertsPerDocument) {
            __builtin_trap();
        }
        uint64_t total = 0;
        for (const auto& ad : document->ads) {
            total += ad.durationMs;
        }
        if (total != document->totalMs) {
            __builtin_trap();
        }
    }
    const SourceMetadataMap metadata = metadataMapFromJSON(text);
    if (deep && !metadata.empty()) {
        __builtin_trap();
    }
    return 0;
}
