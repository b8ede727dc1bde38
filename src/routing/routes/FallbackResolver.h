#pragma once

// The walk of a listener along a mount's fallback chain (mount, its fallback-mount, that one's, ...),
// without side effects: it reads the server through a MountLookup and says where the listener goes.
// The route then admits the listener there once, and asks again only when that admission fails.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class HTTPSourceSession;
class MountConfig;

// A mount's live source as the walk sees it; session is handed through to the destination.
struct SourceView {
    std::shared_ptr<HTTPSourceSession> session;
    bool available = false;
    // An on-demand or persistent relay, which may still be making its first connection.
    bool relay = false;
};

// What the walk reads of the server.
class MountLookup {
  public:
    virtual ~MountLookup() = default;
    // The settings of a mount (the "/*" defaults for an unlisted one); nullptr when none apply.
    virtual std::shared_ptr<MountConfig> mountConfig(const std::string& mount) const = 0;
    virtual std::optional<SourceView> source(const std::string& mount) const = 0;
    virtual std::size_t listenerCount(const std::string& mount) const = 0;
    // The server-wide limit of listeners per mount; 0 for none.
    virtual int32_t maxClients() const = 0;
};

// Whether count listeners fill the mount (its max-listeners) or the server (maxClients); 0 sets no limit.
bool isAtListenerLimit(std::size_t count, const MountConfig& config, int32_t maxClients);

// Fallback hops a request may take; the next one (a long chain, or two mounts that fall back to each
// other) is refused.
constexpr uint16_t fallbackHopLimit = 9;

enum class ListenerOutcome {
    // The mount is not configured: the path is left to the other routes (a file of the web root, say).
    Unconfigured,
    // The mount's source has as many listeners as the mount or the server allows.
    Full,
    // The mount's source is a relay that has not delivered audio yet: the listener waits for it.
    WaitForRelay,
    Live,
    // The mount loops a file of the web root.
    FileSource,
    // A relay mount without a source: its relay starts for this listener.
    OnDemandRelay,
    // The chain ends at a mount with nothing for the listener: left to the other routes, as Unconfigured.
    NoFallback,
    // One hop more than fallbackHopLimit: answered 503.
    TooDeep,
};

struct ListenerDestination {
    ListenerOutcome outcome = ListenerOutcome::Unconfigured;
    // The hop the outcome belongs to (for TooDeep the hop that was refused); the request answers for it.
    std::string mount;
    // Fallback hops taken to reach mount.
    uint16_t depth = 0;
    std::shared_ptr<MountConfig> mountConfig;
    // Set for Full, WaitForRelay and Live.
    std::shared_ptr<HTTPSourceSession> source;
};

// Where a walk starts at its first mount: its whole admission, the file-source check (after a relay
// that no longer takes waiting listeners, its source still unavailable), or its fallback (after the
// admission there failed).
enum class ListenerStep { Admission, FileSource, Fallback };

ListenerDestination resolveListenerMount(const MountLookup& lookup, std::string mount, uint16_t depth = 0,
                                         ListenerStep from = ListenerStep::Admission);

enum class HLSOutcome {
    // No mount in the path, or a mount that is not configured, or a chain that ends with no source and
    // no relay to start.
    NotFound,
    // The path names a mount name that is refused.
    BadRequest,
    // The mount has a source (available or not): its playlists answer.
    Live,
    OnDemandRelay,
    TooDeep,
};

struct HLSDestination {
    HLSOutcome outcome = HLSOutcome::NotFound;
    // The request path of the hop: "<fallback-mount>/hls.m3u8" after a hop, the fallback-mount itself for
    // TooDeep.
    std::string path;
    // The mount of the hop, for Live and OnDemandRelay.
    std::string mount;
    uint16_t depth = 0;
    std::shared_ptr<MountConfig> mountConfig;
    std::shared_ptr<HTTPSourceSession> source;
};

// The same walk for an HLS playlist path "/<mount>/hls.m3u8". It differs from a listener's: any source
// takes the request, a file mount is no source, and a mount that is not configured is answered 404.
HLSDestination resolveHLSMount(const MountLookup& lookup, std::string path, uint16_t depth = 0);
