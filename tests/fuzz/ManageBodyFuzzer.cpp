// Feeds arbitrary bytes as the form body of POST /backup/manage (with the admin's credentials) to a real
// request factory over loopback: the actions, their fields and, for "midroll", the ads document in the
// "json" field, up to the start of the break. A document whose adverts would be fetched from anywhere
// but the closed loopback port of the seeds is read here but not sent, so that no input reaches out of
// the machine. Each input's break is cancelled afterwards, so that the next one can start its own.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/post.hpp>

#include "DispatchHarness.h"
#include "ads/AdInserter.h"
#include "routing/RequestClassifier.h"

namespace {

const std::string admin = "Authorization: Basic YWRtaW46aGFja21l\r\n";
// Nothing listens on port 1: a download there fails at once.
const std::string harmlessAdverts = "http://127.0.0.1:1/";

bool fetchesOnlyHarmlessAdverts(const std::string& body) {
    std::map<std::string, std::string> fields;
    parseQueryString(body, fields);
    const auto json = fields.find("json");
    if (json == fields.end()) {
        return true;
    }
    const auto document = parseAdsDocument(json->second, liveMount);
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
    // Lives until the process ends: sessions keep plain pointers to the server and the registries.
    static Harness* harness = new Harness();
    const std::string body(reinterpret_cast<const char*>(data), size);
    if (!fetchesOnlyHarmlessAdverts(body)) {
        return 0;
    }
    const std::string request = "POST " + liveMount + "/manage HTTP/1.1\r\nHost: a\r\n" + admin +
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    harness->runOne(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    if (const auto source = harness->liveSource) {
        boost::asio::post(*source->strand, [source] { source->cancelAdBreak(); });
        harness->runFor(20ms, [] { return false; }, true);
    }
    return 0;
}
