// Feeds arbitrary bytes to the two forms of a metadata update of the harness's live mount, through a real
// request factory: the first byte picks the form, the rest is its variable part. The legacy form takes
// the rest as the query of GET /admin/metadata (after "mount=/backup&mode=updinfo&" unless the pick says
// the query is all of it); the POST form takes it as a multipart/form-data body with the boundary "B",
// sent with its length and, as the pick says, Expect: 100-continue. Both carry the mount's credentials,
// so the titles, the mid-roll marker, the history and the events of an update are reached.

#include <cstddef>
#include <cstdint>
#include <string>

#include "DispatchHarness.h"

namespace {

const std::string credentials = "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n";

// The query as one word of the request line.
std::string queryWord(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c == ' ' || c == '\r' || c == '\n') {
            c = '+';
        }
    }
    return out;
}

std::string request(const uint8_t* data, size_t size) {
    const unsigned pick = size > 0 ? data[0] : 0;
    const std::string rest =
        size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : std::string();
    if ((pick & 1) == 0) {
        const std::string query = (pick & 2) != 0 ? rest : "mount=" + liveMount + "&mode=updinfo&" + rest;
        return "GET /admin/metadata?" + queryWord(query) + " HTTP/1.0\r\n" + credentials + "\r\n";
    }
    return "POST " + liveMount + "/metadata HTTP/1.1\r\n" + credentials +
           "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " + std::to_string(rest.size()) +
           "\r\n" + ((pick & 2) != 0 ? "Expect: 100-continue\r\n" : "") + "\r\n" + rest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Lives until the process ends: sessions keep plain pointers to the server and the registries.
    static Harness* harness = new Harness();
    const std::string bytes = request(data, size);
    harness->runOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return 0;
}
