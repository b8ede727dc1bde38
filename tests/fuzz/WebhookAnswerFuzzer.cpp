// Feeds arbitrary bytes as the answer of a mid-roll webhook (its head up to the first blank line, then
// its body, the ads document) to the harness's live source, which has asked for a break: the status
// check, the document's reading and, when it reads, the start of the break and of its adverts. As in
// ManageBodyFuzzer, a document whose adverts would be fetched from anywhere but the closed loopback port
// is read here but not answered, and each break is cancelled afterwards.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/post.hpp>

#include "DispatchHarness.h"
#include "ads/AdInserter.h"

namespace {

const std::string harmlessAdverts = "http://127.0.0.1:1/";

bool fetchesOnlyHarmlessAdverts(const std::string& body) {
    const auto document = parseAdsDocument(body, liveMount);
    if (!document) {
        return true;
    }
    for (const auto& ad : document->ads) {
        if (ad.url.compare(0, harmlessAdverts.size(), harmlessAdverts) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* harness = new Harness();
    const std::string answer(reinterpret_cast<const char*>(data), size);
    const std::size_t blank = answer.find("\r\n\r\n");
    auto head = std::make_shared<std::string>(answer.substr(0, blank));
    auto body = std::make_shared<std::string>(blank == std::string::npos ? std::string() : answer.substr(blank + 4));
    if (!fetchesOnlyHarmlessAdverts(*body)) {
        return 0;
    }
    harness->ensureLiveSource();
    const auto source = harness->liveSource;
    // As the webhook's client does: the answer arrives on the source's strand while its break waits.
    boost::asio::post(*source->strand, [source, head, body] {
        source->adBreakDurationMs.store(1000);
        source->onMidrollWebhookResponse(*head, *body);
    });
    harness->runFor(20ms, [] { return false; }, true);
    boost::asio::post(*source->strand, [source] { source->cancelAdBreak(); });
    harness->runFor(20ms, [] { return false; }, true);
    return 0;
}
