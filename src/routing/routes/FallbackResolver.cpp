// The fallback chain walks of stream listeners and HLS playlist requests.

#include "routing/routes/FallbackResolver.h"

#include "MountConfig.h"
#include "routing/PathMatch.h"
#include "routing/RequestClassifier.h"

namespace {

bool loopsFile(const MountConfig& config) {
    return config.name != "/*" && config.type == MountType::File;
}

bool startsRelay(const MountConfig& config) {
    return config.relayEnabled && !config.relayUrl.empty() && config.name != "/*";
}

bool hasFallback(const MountConfig& config) {
    return config.fallbackEnabled && !config.fallbackMount.empty();
}

} // namespace

// Each limit is tested for being above zero before its cast, so a negative one also means no limit
// instead of wrapping to a huge count. With maxListeners 5, the fifth listener still gets in at
// count 4 and the next is refused at count 5.
bool isAtListenerLimit(std::size_t count, const MountConfig& config, int32_t maxClients) {
    return (config.maxListeners > 0 && count >= static_cast<std::size_t>(config.maxListeners)) ||
           (maxClients > 0 && count >= static_cast<std::size_t>(maxClients));
}

ListenerDestination resolveListenerMount(const MountLookup& lookup, std::string mount, uint16_t depth,
                                         ListenerStep from) {
    for (;;) {
        ListenerDestination here{ListenerOutcome::Unconfigured, mount, depth, lookup.mountConfig(mount),
                                 nullptr};
        if (!here.mountConfig) {
            return here;
        }
        const MountConfig& config = *here.mountConfig;
        if (from == ListenerStep::Admission) {
            if (const auto source = lookup.source(mount)) {
                here.source = source->session;
                // Fullness comes before availability, so a full relay that is still connecting
                // gives Full, not WaitForRelay.
                if (isAtListenerLimit(lookup.listenerCount(mount), config, lookup.maxClients())) {
                    here.outcome = ListenerOutcome::Full;
                    return here;
                }
                if (!source->available && source->relay) {
                    here.outcome = ListenerOutcome::WaitForRelay;
                    return here;
                }
                if (source->available) {
                    here.outcome = ListenerOutcome::Live;
                    return here;
                }
                // Only an unavailable source that is no relay gets here. Its session is dropped so
                // that the file and no-fallback outcomes below carry none.
                here.source = nullptr;
            } else if (startsRelay(config)) {
                here.outcome = ListenerOutcome::OnDemandRelay;
                return here;
            }
        }
        if (from != ListenerStep::Fallback && loopsFile(config)) {
            here.outcome = ListenerOutcome::FileSource;
            return here;
        }
        if (!hasFallback(config)) {
            here.outcome = ListenerOutcome::NoFallback;
            return here;
        }
        // The mount moves on before the depth test so that TooDeep names the refused hop. The test
        // precedes the increment: a walk from depth 0 still hops at depth 9 and is refused at
        // depth 10.
        mount = config.fallbackMount;
        if (depth > fallbackHopLimit) {
            return {ListenerOutcome::TooDeep, mount, depth, nullptr, nullptr};
        }
        ++depth;
        // A later start step holds for the first mount alone; each fallback gets the whole
        // admission.
        from = ListenerStep::Admission;
    }
}

HLSDestination resolveHLSMount(const MountLookup& lookup, std::string path, uint16_t depth) {
    for (;;) {
        HLSDestination here{HLSOutcome::NotFound, path, {}, depth, nullptr, nullptr};
        const auto match = matchHLSPlaylistMount(path);
        if (!match) {
            return here;
        }
        here.mount = "/" + *match;
        if (!isValidMountName(here.mount)) {
            here.outcome = HLSOutcome::BadRequest;
            return here;
        }
        here.mountConfig = lookup.mountConfig(here.mount);
        if (!here.mountConfig) {
            return here;
        }
        if (const auto source = lookup.source(here.mount)) {
            here.outcome = HLSOutcome::Live;
            here.source = source->session;
            return here;
        }
        const MountConfig& config = *here.mountConfig;
        // A fallback wins over the mount's own relay here, unlike in the listener walk: a relay
        // mount without a source starts its relay only if it has no fallback.
        if (!hasFallback(config)) {
            if (startsRelay(config)) {
                here.outcome = HLSOutcome::OnDemandRelay;
            }
            return here;
        }
        if (depth > fallbackHopLimit) {
            return {HLSOutcome::TooDeep, config.fallbackMount, {}, depth, nullptr, nullptr};
        }
        ++depth;
        // The next round parses the mount out of a path again, so "/backup" becomes
        // "/backup/hls.m3u8".
        path = config.fallbackMount + "/hls.m3u8";
    }
}
