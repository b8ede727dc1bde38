// The transfer of one advert fetch: a streaming GET whose 200 head, body chunks and end are reported to
// the record, all on the strand of the request that started the fetch.

#include "ads/AdManager.h"

#include "client/HTTPClient.h"

#include <boost/asio/ip/address_v4.hpp>

void runAdDownload(const std::shared_ptr<AdFile>& record, const std::shared_ptr<AdDownload>& download) {
    auto client = std::make_shared<HTTPClient>(*download->ioContext, *download->strand, download->tls, nullptr);
    // An advert URL names the file itself: a redirect is a failed fetch, not a hop to another server.
    client->followRedirects = false;
    std::weak_ptr<HTTPClient> weak = client;
    // The client holds these handlers and they hold the client: every way the fetch ends clears them.
    download->stopTransfer = [weak] {
        if (auto c = weak.lock()) {
            c->stop(nullptr);
        }
    };
    auto onConnected = [record, download, client] {
        if (!record->onDownloadHead(download, client->responseHeaders)) {
            client->clearCallbacks();
        }
    };
    auto onData = [record, download, client](const char* data, int length) {
        if (length > 0) {
            record->onDownloadData(download, data, static_cast<std::size_t>(length));
        }
    };
    auto onDisconnected = [record, download, client](const boost::system::error_code&, const std::string&) {
        record->onDownloadEnd(download);
        client->clearCallbacks();
    };
    client->openURL(download->url, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0), nullptr,
                    onConnected, [](const std::string&, std::shared_ptr<SourceMetadataMap>, int) {}, onDisconnected,
                    onData);
}
