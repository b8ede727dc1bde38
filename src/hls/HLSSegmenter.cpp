#include "hls/HLSSegmenter.h"

#include <mutex>

#include "logger.h"
#include "stream/HTTPSourceSession.h"

HLSSegmenter::HLSSegmenter(std::shared_ptr<HTTPSourceSession> sourceIn, boost::asio::io_context&,
                           boost::asio::io_context::strand&)
    : source(std::move(sourceIn)), mountName(source ? source->mountName : std::string()) {}

void HLSSegmenter::start() {
    LOG(spdlog::level::info, "{}: Starting HLS segmentation.", mountName);
}

void HLSSegmenter::stop() {
    if (stopped.exchange(true)) {
        return;
    }
    std::unique_lock lock(mutex);
    if (source) {
        LOG(spdlog::level::info, "{}: Stopping HLS segmentation.", mountName);
    }
    source.reset();
}

void HLSSegmenter::pause() {
    std::unique_lock lock(mutex);
    if (source) {
        LOG(spdlog::level::info, "{}: Pausing HLS segmentation.", mountName);
    }
    source.reset();
}

void HLSSegmenter::resume(const std::shared_ptr<HTTPSourceSession>& sourceIn) {
    std::unique_lock lock(mutex);
    source = sourceIn;
    if (source) {
        LOG(spdlog::level::info, "{}: Resuming HLS segmentation.", mountName);
    }
}

int HLSSegmenter::getTargetDuration() const { return 6; }

std::size_t HLSSegmenter::getSegmentCount() const {
    std::shared_lock lock(mutex);
    return 0;
}
