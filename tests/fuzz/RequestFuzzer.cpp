// Feeds arbitrary bytes through request intake: request-line classification, the header block, the query
// and the mount-name check, the steps a client controls before any handler runs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "HttpHelpers.h"
#include "http/HTTPStreamingServer.h"
#include "routing/HTTPSessionFactory.h"

namespace {

struct Fixture {
    Fixture() : server(std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr},
                                                             nullptr, nullptr)) {}
    boost::asio::io_context io;
    std::shared_ptr<HTTPStreamingServer> server;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto lineEnd = input.find('\n');
    const std::string line = input.substr(0, lineEnd);
    const std::string block = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);

    auto factory = std::make_shared<HTTPSessionFactory>(tls_socket_t(fixture.io, nullptr, false),
                                                        fixture.server.get(), fixture.server->clientTLSContext);
    const int code = factory->classifyRequest(line);
    if (code < 0 || code > 20) {
        __builtin_trap();
    }
    factory->parseQueryString();
    std::map<std::string, std::string> headers;
    parseHeaderBlock(block, headers);
    (void)isValidMountName(factory->path);
    return 0;
}
