#pragma once

// The fixture of the routes that walk mounts: the configuration starts with no mount, a test adds mounts
// (with a fallback) and live sources, and the route services are fakes.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "routing/routes/FakeExchange.h"
#include "support/ConfigOverride.h"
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

    ConfigOverride config;
    FakeRouteServices services;
};

} // namespace tavl::test
