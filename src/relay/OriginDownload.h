#pragma once

// One fetch of the origin cache: the origin's answer is checked, its body streamed into a temporary file
// of its own, and the file put in place under the object's name once the body is complete. All events
// of one fetch run on the strand of the request that started it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "relay/CachingProxy.h"

namespace tavl {
class async_stream_file;
}

class OriginFetch : public std::enable_shared_from_this<OriginFetch> {
  public:
    using Headers = CachingProxy::Headers;

    // The transfer's 200 head: false when the answer cannot be cached (the fetch has failed).
    bool onHead(Headers& headers);
    // A piece of the body, in arrival order.
    void onBody(const char* data, std::size_t length);
    // The exchange is over, for any reason; status is the origin's status code (0 when none came).
    void onEnd(const boost::system::error_code& error, int status);

    CachingProxy* proxy = nullptr;
    std::shared_ptr<CacheRecord> record;
    std::string key;
    std::string url;
    boost::asio::io_context* ioContext = nullptr;
    boost::asio::io_context::strand* strand = nullptr;
    std::shared_ptr<boost::asio::ssl::context> sslContext;
    std::shared_ptr<Headers> requestHeaders;
    CachingProxy::HeadersCallback onHeaders;
    CachingProxy::FileCallback onDownloaded;
    CachingProxy::ErrorCallback onError;
    CachingProxy::DataCallback onData;
    CachingProxy::TransformCallback transform;
    CachingProxy::TypeCheck acceptType;
    // The file the record held before a refresh (deleted once replaced or when the refresh fails).
    std::string previousFile;
    std::string tempPath;
    // Ends the transfer early (set by the transfer); may be empty.
    std::function<void()> stopTransfer;

  private:
    void finish();
    void fail(int status);
    void succeed(const std::string& finalPath);
    void removeTempFile();

    std::shared_ptr<tavl::async_stream_file> file;
    uint64_t expected = 0;
    uint64_t submitted = 0;
    uint64_t written = 0;
    bool writeFailed = false;
    bool failed = false;
    bool ended = false;
    bool done = false;
    int endStatus = CacheFailure::BadGateway;
};

// The real transfer: a streaming GET of the fetch's URL with HTTPClient on the fetch's strand.
void runOriginTransfer(const std::shared_ptr<OriginFetch>& fetch);
