#pragma once

// The settings of a mount point as the configuration load builds them, and the loaders of the
// <mount> and <relay> elements.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

class CustomHeadersConfig;
class ServerConfig;

// The source kind of a mount.
enum class MountType : int32_t {
    Live = 0,
    Relay = 1,
    File = 2,
};

// Settings of one mount point, shared by std::shared_ptr so that a session keeps its settings across
// reloads. Built by the configuration load and never changed once its snapshot is current.
class MountConfig {
public:
    std::string name;
    std::string username;
    std::string password;
    int32_t maxListeners = 0;
    uint32_t maxListenerDuration = 0;
    std::string streamAuthUrl;
    std::string streamAuthHeader;
    std::string listenerAddUrl;
    std::string listenerAuthHeader;
    std::string listenerRemoveUrl;
    // The written <authentication type> when it is one this server cannot check (anything but "url"):
    // the mount then refuses every listener rather than admitting them unchecked.
    std::string unhonouredAuthType;
    // The mount element set no password: its encoders use the "/*" entry's credentials, filled in once
    // every element is read.
    bool credentialsFromDefault = false;
    std::string midrollWebhook;
    std::vector<std::string> forwardedHeaders;
    std::string headerPrefix;
    std::string fallbackMount;
    bool fallbackOverride = false;
    bool fallbackEnabled = true;
    bool hidden = false;
    std::string healthPassword;
    std::string pool = "default";
    MountType type = MountType::Live;
    std::string contentType;
    std::string channels;
    std::string samplerate;
    std::string bitrate;
    std::string relayUrl;
    bool relayEnabled = false;
    bool relayOnDemand = false;
    bool relayAutoStop = false;
    bool hlsRelay = false;
    bool hlsEnabled = false;
    uint64_t hlsSegmentSize = 0;
    uint32_t hlsMaxSegmentsInPlaylist = 0;
    std::string preroll;
    std::string postroll;
    uint32_t prerollHoldoff = 0;
    std::shared_ptr<CustomHeadersConfig> customHeaders;
};

// Element handlers of the configuration load: a mount element and a relay element.
void loadMount(const boost::property_tree::ptree& element, ServerConfig& config);
void loadRelay(const boost::property_tree::ptree& element, ServerConfig& config);
// After every element: a mount element that set no password takes the "/*" entry's user and password.
void inheritSourceCredentials(ServerConfig& config);

// True the first time it is asked for these settings and this notice, false after: a refusal that
// every request would repeat is logged once per mount and load. Each load makes new settings, so a
// reload lets every notice through once more. Safe from any thread.
bool firstNoticeFor(const std::shared_ptr<MountConfig>& mount, const std::string& notice);
