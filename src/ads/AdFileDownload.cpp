// The transfer of one advert fetch.

#include "ads/AdManager.h"

#include <boost/asio/post.hpp>

void runAdDownload(const std::shared_ptr<AdFile>& record, const std::shared_ptr<AdDownload>& download) {
    // No streaming client is available yet: every fetch ends without an answer.
    boost::asio::post(*download->strand, [record, download] { record->onDownloadEnd(download); });
}
