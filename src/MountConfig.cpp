// The configuration load of mount and relay elements, and the once-per-load notices of a mount.

#include "MountConfig.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/ptree.hpp>

#include "ConfigValues.h"
#include "CustomHeadersConfig.h"
#include "ServerConfig.h"
#include "logger.h"

namespace {

using tavl::config::Tree;

// Gives back the entry already held under this name, so that a mount element and a relay element
// for the same mount fill one object whichever is read first. A new object is not in the map until
// store() puts it there.
std::shared_ptr<MountConfig> existingOrNew(ServerConfig& config, const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(config.mountsMutex);
    if (const auto it = config.mounts.find(name); it != config.mounts.end()) {
        return it->second;
    }
    return std::make_shared<MountConfig>();
}

// For an object that came out of the map under the same name this only writes the same pointer
// back. The lock covers the map access alone, not the filling of the settings before it.
void store(ServerConfig& config, const std::shared_ptr<MountConfig>& mount, const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(config.mountsMutex);
    config.mounts[name] = mount;
}

void loadAuthentication(const Tree& element, MountConfig& mount) {
    using tavl::config::text;
    const auto auth = element.get_child_optional("authentication");
    // Reset first, because the object may come from an earlier element of the same mount and would
    // otherwise carry that element's refusal along.
    mount.unhonouredAuthType.clear();
    if (!auth) {
        mount.streamAuthUrl.clear();
        mount.listenerAddUrl.clear();
        mount.listenerRemoveUrl.clear();
        return;
    }
    // The property tree keeps XML attributes in a child named "<xmlattr>". An authentication
    // element without a type attribute passes as "url", since only a written type is compared.
    if (const auto attributes = auth->get_child_optional("<xmlattr>")) {
        for (const auto& [name, value] : *attributes) {
            if (name == "type") {
                // The comparison is exact, so "URL" in capitals counts as unsupported too. The
                // options below are still read in that case.
                if (value.data() != "url") {
                    // Admitting everyone would open a mount the operator meant to close.
                    mount.unhonouredAuthType = value.data();
                    LOG(spdlog::level::err,
                        "Mount {}: authentication type \"{}\" is not supported (only \"url\" is); every "
                        "listener of this mount is refused with 401",
                        mount.name, escapeLogText(value.data()));
                }
            }
        }
    }
    for (const auto& [childName, option] : *auth) {
        // The attribute node is a child like the others and holds no option. The remaining
        // children are told apart by their name attribute, not by their element name.
        if (childName == "<xmlattr>") {
            continue;
        }
        const std::string name = text(option, "<xmlattr>.name");
        const std::string value = text(option, "<xmlattr>.value");
        // One option supplies the header name for both the stream and the listener check.
        if (name == "auth_header") {
            mount.streamAuthHeader = value;
            mount.listenerAuthHeader = value;
        } else if (name == "stream_auth") {
            mount.streamAuthUrl = value;
        } else if (name == "listener_add") {
            mount.listenerAddUrl = value;
        } else if (name == "listener_remove") {
            mount.listenerRemoveUrl = value;
        } else if (name == "headers") {
            std::string lower = value;
            // The lambda takes an unsigned char because std::tolower is undefined for negative
            // values, which a plain char above 127 can be. "X-Token,User-Agent" ends up as the two
            // entries "x-token" and "user-agent".
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            mount.forwardedHeaders.clear();
            boost::algorithm::split(mount.forwardedHeaders, lower, [](char c) { return c == ','; });
        } else if (name == "header_prefix") {
            mount.headerPrefix = value;
        }
    }
}

} // namespace

// Writes the plain settings even when the element leaves them out, so defaults replace what an
// earlier element of the same mount had set. The relay fields are not touched, which lets
// loadRelay() run before or after this for the same mount.
void loadMount(const Tree& element, ServerConfig& config) {
    using namespace tavl::config;
    // Required: a mount element without a name fails the whole load.
    const std::string type = text(element, "<xmlattr>.type", "normal");
    // A default mount may leave its name out, as Icecast's form does: it is the "/*" entry.
    const std::string writtenName =
        type == "default" && !element.get_child_optional("mount-name") ? "/*" : required(element, "mount-name", "mount");
    auto mount = existingOrNew(config, writtenName);

    std::string name = writtenName;
    if (type == "default") {
        name = "/*";
    } else if (type == "live") {
        mount->type = MountType::Live;
    } else if (type == "relay") {
        mount->type = MountType::Relay;
    } else if (type == "file") {
        mount->type = MountType::File;
    } else if (type != "normal") {
        // Only a warning: the load goes on and the mount keeps the type it had, which is Live for
        // a new object. "normal" leaves the type alone in the same way.
        LOG(spdlog::level::warn, "Unsupported mount type: {}", type);
    }

    mount->name = name;
    mount->username = text(element, "username");
    mount->password = text(element, "password");
    // As Icecast does: without a password the mount takes the server's source credentials, and a
    // password without a user name is the password of user "source".
    mount->credentialsFromDefault = false;
    if (mount->password.empty()) {
        mount->username = "source";
        if (name == "/*") {
            mount->password = config.sourcePassword;
        } else {
            mount->credentialsFromDefault = true;
        }
    } else if (mount->username.empty()) {
        mount->username = "source";
    }
    mount->maxListeners = integer<int32_t>(element, "max-listeners", 0);
    mount->maxListenerDuration = integer<uint32_t>(element, "max-listener-duration", 0);
    mount->hidden = numberFlag(element, "hidden", false);
    mount->healthPassword = text(element, "health-password");
    mount->fallbackMount = text(element, "fallback-mount");
    mount->fallbackOverride = numberFlag(element, "fallback-override", false);
    mount->fallbackEnabled = numberFlag(element, "fallback-enabled", true);
    // This is the child element "type", the content type, not the attribute of the same name that
    // chose the source kind above.
    mount->contentType = text(element, "type");
    mount->bitrate = text(element, "bitrate");
    mount->channels = text(element, "channels");
    mount->samplerate = text(element, "samplerate");
    // The value of hls itself serves as the default for the nested hls.enabled, so the nested one
    // decides when both are written.
    const bool hls = flagOne(element, "hls", "");
    mount->hlsEnabled = flagOne(element, "hls.enabled", hls ? "1" : "0");
    mount->hlsSegmentSize = static_cast<uint64_t>(parseSizeWithUnit(text(element, "hls.segment-size", "0"), 0));
    mount->hlsMaxSegmentsInPlaylist = integer<uint32_t>(element, "hls.max-segments-in-playlist", 0);
    mount->preroll = text(element, "preroll");
    mount->postroll = text(element, "postroll");
    mount->midrollWebhook = text(element, "midroll-webhook");
    mount->prerollHoldoff = integer<uint32_t>(element, "preroll-holdoff", 0);
    mount->pool = text(element, "pool", "default");

    loadAuthentication(element, *mount);

    if (const auto headers = element.get_child_optional("custom-headers")) {
        // A fresh set replaces the pointer, so whoever holds the previous set does not see it
        // change. Without the element the pointer stays as it was, null for a new object.
        auto set = std::make_shared<CustomHeadersConfig>();
        loadCustomHeaders(*headers, *set);
        mount->customHeaders = set;
    }

    store(config, mount, mount->name);
}

// Takes a relay in two forms: with its own url, or server, port and mount, and with a master
// element that names the server. A non-empty master.server selects the second form, and then url
// is not looked at.
void loadRelay(const Tree& element, ServerConfig& config) {
    using namespace tavl::config;
    // Required: a relay element without a local mount fails the whole load.
    const std::string localMount = required(element, "local-mount", "relay");
    const std::string masterServer = text(element, "master.server");

    std::string url;
    bool enabled = true;
    bool onDemand = false;
    bool autoStop = false;
    bool hlsRelay = false;
    if (masterServer.empty()) {
        url = text(element, "url");
        if (url.empty()) {
            const std::string mountPath = text(element, "mount", "/");
            const std::string port = text(element, "port", "80");
            const std::string server = text(element, "server");
            url = "http://" + server + ":" + port + mountPath;
        }
        enabled = numberFlag(element, "enabled", true);
        onDemand = numberFlag(element, "on-demand", false);
        autoStop = numberFlag(element, "auto-stop", false);
        hlsRelay = numberFlag(element, "hls-relay", false);
    } else {
        // Once a master server is named its mount has no default, and leaving it out fails the
        // load.
        const std::string masterMount = required(element, "master.mount", "relay");
        const std::string masterPort = text(element, "master.port", "80");
        url = "http://" + masterServer + ":" + masterPort + masterMount;
        enabled = numberFlag(element, "master.enabled", true);
        // The master's value is only the default for the relay's own on-demand: 1 under master and
        // 0 on the relay itself gives false.
        onDemand = numberFlag(element, "master.on-demand", false);
        onDemand = numberFlag(element, "on-demand", onDemand);
        autoStop = numberFlag(element, "auto-stop", false);
    }
    // Checked after both forms are read, since on-demand may come from either level.
    if (autoStop && !onDemand) {
        LOG(spdlog::level::warn, "{}: <auto-stop> can only be used with on-demand relays. Ignoring.", localMount);
        autoStop = false;
    }

    auto mount = existingOrNew(config, localMount);
    // Only an object that no mount element has filled yet is without a name. Such a relay-only
    // entry also keeps credentialsFromDefault false, so inheritSourceCredentials() passes over it.
    if (mount->name.empty()) {
        mount->name = localMount;
    }
    mount->relayUrl = url;
    mount->relayEnabled = enabled;
    mount->relayOnDemand = onDemand;
    mount->relayAutoStop = autoStop;
    mount->hlsRelay = hlsRelay;
    store(config, mount, localMount);
}

void inheritSourceCredentials(ServerConfig& config) {
    std::lock_guard<std::recursive_mutex> lock(config.mountsMutex);
    const auto fallback = config.mounts.find("/*");
    for (auto& [name, mount] : config.mounts) {
        if (!mount->credentialsFromDefault) {
            continue;
        }
        // Without a "/*" entry there are no source credentials, and the mount admits no encoder.
        mount->username = fallback != config.mounts.end() ? fallback->second->username : "source";
        mount->password = fallback != config.mounts.end() ? fallback->second->password : "";
    }
}

bool firstNoticeFor(const std::shared_ptr<MountConfig>& mount, const std::string& notice) {
    // With no settings to remember the notice by, it is let through each time.
    if (!mount) {
        return true;
    }
    // Keyed by mount name and notice, so bounded by the configuration; the weak pointer tells the
    // settings the notice was given for from those of a later load.
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::weak_ptr<MountConfig>> given;
    // Held over both the look and the update, so that of two threads asking at once for the same
    // settings and notice only one gets true.
    const std::lock_guard<std::mutex> lock(mutex);
    auto& seen = given[{mount->name, notice}];
    // A new key starts with an empty weak pointer, which locks to null and so differs from the
    // mount. After a reload the same name comes with another object, which differs as well. A raw
    // address would not do, as a new object could reuse that of a freed one.
    if (seen.lock() == mount) {
        return false;
    }
    seen = mount;
    return true;
}
