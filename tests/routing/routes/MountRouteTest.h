#pragma once

// The fixture of the routes that walk mounts: the configuration starts with no mount, a test adds mounts
// (with a fallback) and live sources, and the route services are fakes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "routing/routes/FakeExchange.h"
#include "support/ConfigOverride.h"
#include "stream/HTTPSourceSession.h"
#include "stream/SourceSegmenter.h"
#include "support/SourceFixtures.h"

namespace tavl::test {

class MountRouteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config.apply([](ServerConfig& c) { c.mounts.clear(); });
    }

    MountConfig& setMount(const std::string& name, const std::string& fallback = {}) {
        auto mount = std::make_shared<MountConfig>();
        mount->name = name;
        mount->fallbackMount = fallback;
        config.apply([&](ServerConfig& c) { c.mounts[name] = mount; });
        return *mount;
    }

    void addSource(const std::string& mount) {
        services.sourceMap.setSource(mount, makeIdleSource(mount));
    }

    // A segmenter that has listed the given number of segments and does nothing else.
    class ListedSegments : public SourceSegmenter {
      public:
        explicit ListedSegments(std::size_t countIn) : count(countIn) {}
        void start() override {}
        void stop() override {}
        void pause() override {}
        void resume(const std::shared_ptr<HTTPSourceSession>&) override {}
        bool isStopped() const override { return false; }
        void requestCut() override {}
        int getTargetDuration() const override { return 6; }
        std::size_t getSegmentCount() const override { return count; }
        void getMediaPlaylist(std::string& out, const std::string&, uint16_t, bool, bool, uint64_t) const override {
            out += "#EXTM3U\n";
        }

      private:
        std::size_t count;
    };

    // A live source on a mount with HLS on, whose segmenter has listed `segments` segments.
    void addSegmentingSource(const std::string& mount, std::size_t segments = 1) {
        const auto mountConfig = std::make_shared<MountConfig>(*getConfig()->findMountConfig(mount));
        mountConfig->hlsEnabled = true;
        config.apply([&](ServerConfig& c) { c.mounts[mount] = mountConfig; });
        static std::size_t listed = 0;
        listed = segments;
        SourceSegmenter::Maker maker = SourceSegmenter::maker();
        maker.make = [](std::shared_ptr<HTTPSourceSession>, boost::asio::io_context&,
                        boost::asio::io_context::strand&) -> std::shared_ptr<SourceSegmenter> {
            return std::make_shared<ListedSegments>(listed);
        };
        SourceSegmenter::setMaker(maker);
        auto source = makeIdleSource(mount);
        source->codec.store(AudioCodec::MP3);
        source->startHLS();
        services.sourceMap.setSource(mount, source);
    }

    ConfigOverride config;
    FakeRouteServices services;
};

} // namespace tavl::test
