// The route table and the GET chain.

#include "routing/RouteTable.h"

#include <array>

#include <boost/algorithm/string/predicate.hpp>

#include "ServerConfig.h"
#include "http/SourceSessionMap.h"
#include "routing/Exchange.h"
#include "routing/RouteServices.h"
#include "routing/routes/HLSRoutes.h"
#include "routing/routes/HealthRoutes.h"
#include "routing/routes/ListenerRoutes.h"
#include "routing/routes/ManageRoutes.h"
#include "routing/routes/PlaylistRoutes.h"
#include "routing/routes/SSERoutes.h"
#include "routing/routes/StatusRoutes.h"
// Static files, origin-cache answers, metadata updates, source admission
#include "routing/routes/MetadataRoutes.h"
#include "routing/routes/SourceRoutes.h"
#include "routing/routes/StaticRoutes.h"

namespace {

// Adapts a route function taking the exchange and the route services to a table entry that always takes.
template <void (*Route)(Exchange&, RouteServices&)>
RouteResult always(Exchange& exchange, RouteServices& services) {
    Route(exchange, services);
    return RouteResult::Taken;
}

// The code is a template argument because a RouteEntry is a plain function pointer and has no room
// for extra state. Each instantiation is an entry of its own that passes its code on, so one
// handler serves the M3U, PLS and XSPF rows of the table.
template <RequestCode Code>
RouteResult playlist(Exchange& exchange, RouteServices& services) {
    handlePlaylistRequest(exchange, services, Code);
    return RouteResult::Taken;
}

// The comparison is exact: "/health" is taken here, while "/health/" is declined and walks on down
// the chain.
RouteResult serverHealth(Exchange& exchange, RouteServices& services) {
    if (exchange.currentRequest().path != "/health") {
        return RouteResult::Declined;
    }
    handleServerHealthRequest(exchange, services);
    return RouteResult::Taken;
}

// Answers 404 ahead of the listener and the static file entries, so a browser's automatic icon
// request is looked up neither as a mount nor in the web root.
RouteResult favicon(Exchange& exchange, RouteServices&) {
    if (exchange.currentRequest().path != "/favicon.ico") {
        return RouteResult::Declined;
    }
    exchange.reply(Reply::notFound());
    return RouteResult::Taken;
}

// The one entry of the chain that lets its handler decide: a Declined from handleListenerRequest
// sends the GET on to the playlist and static file entries.
RouteResult listener(Exchange& exchange, RouteServices& services) {
    return handleListenerRequest(exchange, services);
}

RouteResult hlsPlaylist(Exchange& exchange, RouteServices& services) {
    // A suffix test, so both "/live/hls.m3u8" and "/livehls.m3u8" match. isListenerRequest uses
    // the same suffix; change the two together, or a playlist request is no longer counted as a
    // listener.
    if (!boost::algorithm::ends_with(exchange.currentRequest().path, "hls.m3u8")) {
        return RouteResult::Declined;
    }
    handleHLSPlaylist(exchange, services);
    return RouteResult::Taken;
}

// Takes whatever reaches it, so it has to stay last: an entry placed after it would not run.
RouteResult staticFile(Exchange& exchange, RouteServices& services) {
    handleStaticFile(exchange, services, exchange.currentRequest().path, {}, {}, 300);
    return RouteResult::Taken;
}

// The order is the precedence: the fixed paths come first, so a mount named "/health" or
// "/favicon.ico" cannot shadow them for a GET, then listeners, playlists and files. The size is
// written out, so a new entry needs the count raised as well.
constexpr std::array<RouteEntry, 5> getChain = {&serverHealth, &favicon, &listener, &hlsPlaylist, &staticFile};

// A GET walks its chain until an entry takes it.
RouteResult getRequest(Exchange& exchange, RouteServices& services) {
    for (const RouteEntry entry : getChain) {
        if (entry(exchange, services) == RouteResult::Taken) {
            return RouteResult::Taken;
        }
    }
    // Not reached while staticFile ends the chain. runRouteFor drops the result, so a chain whose
    // last entry could decline would leave the request without an answer.
    return RouteResult::Declined;
}

// One row per code: routeForCode returns the first match, so a second row for the same code would
// be dead. The last field is true for the five status documents (StatusJSON, StatusXSL,
// ListClients, ListMounts, Stats), which the icecastStatusPage setting switches off together;
// Manage stays reachable without it.
const std::array codeRoutes = {
    CodeRoute{RequestCode::Source, &always<&handleSourceConnection>, false},
    CodeRoute{RequestCode::LegacyMetadata, &always<&handleLegacySourceMetadataUpdate>, false},
    CodeRoute{RequestCode::ModernMetadata, &always<&handleModernSourceMetadataUpdate>, false},
    CodeRoute{RequestCode::Get, &getRequest, false},
    CodeRoute{RequestCode::SSEMetadata, &always<&handleSSEMetadataRequest>, false},
    CodeRoute{RequestCode::CORSPreflight, &always<&handleCORSPreflight>, false},
    CodeRoute{RequestCode::MetadataHistory, &always<&handleMetadataHistoryRequest>, false},
    CodeRoute{RequestCode::MountHealth, &always<&handleMountHealthRequest>, false},
    CodeRoute{RequestCode::PlaylistM3U, &playlist<RequestCode::PlaylistM3U>, false},
    CodeRoute{RequestCode::PlaylistPLS, &playlist<RequestCode::PlaylistPLS>, false},
    CodeRoute{RequestCode::PlaylistXSPF, &playlist<RequestCode::PlaylistXSPF>, false},
    CodeRoute{RequestCode::StatusJSON, &always<&handleIcecastStatusJSONPage>, true},
    CodeRoute{RequestCode::StatusXSL, &always<&handleIcecastStatusXMLPage>, true},
    CodeRoute{RequestCode::ListClients, &always<&handleIcecastListClients>, true},
    CodeRoute{RequestCode::ListMounts, &always<&handleIcecastListMounts>, true},
    CodeRoute{RequestCode::Stats, &always<&handleIcecastStats>, true},
    CodeRoute{RequestCode::Manage, &always<&handleManageAPIRequest>, false},
};

} // namespace

// The pointer leads into a table that lives as long as the process, so the caller may keep it and
// must not free it.
const CodeRoute* routeForCode(RequestCode code) {
    for (const auto& route : codeRoutes) {
        if (route.code == code) {
            return &route;
        }
    }
    return nullptr;
}

void runRouteFor(RequestCode code, Exchange& exchange, RouteServices& services) {
    const CodeRoute* route = routeForCode(code);
    if (route == nullptr) {
        exchange.reply(Reply::badRequest());
        return;
    }
    // The setting is read on each request for a status document; other routes skip the lookup
    // because statusDocument is tested first.
    if (route->statusDocument && !services.config().icecastStatusPage) {
        exchange.reply(Reply::notFound());
        return;
    }
    // The result can be ignored: the entries built with always and playlist return Taken, and the
    // GET chain ends in an entry that takes everything.
    route->entry(exchange, services);
}

// The cheap tests of code and path come before the configuration and the source map. For example,
// a GET of "/live" is true when "/live" is a configured mount or has a live source, and
// "/index.html" is false when it is neither. The answer holds for this moment only: a source may
// come or go before the route runs.
bool isListenerRequest(RequestCode code, const std::string& path, RouteServices& services) {
    if (code == RequestCode::SSEMetadata) {
        return true;
    }
    // "/health" is ruled out before the mounts are consulted, in line with the chain, where
    // serverHealth takes that path first.
    if (code != RequestCode::Get || path == "/health") {
        return false;
    }
    if (boost::algorithm::starts_with(path, "/hls/") || boost::algorithm::ends_with(path, "hls.m3u8")) {
        return true;
    }
    return services.config().mounts.contains(path) || services.sources().findSource(path) != nullptr;
}

DispatchStep decideDispatch(const HeadDecision& framing, RequestCode code, bool listenerOnReserve) {
    // Framing that can be read two ways lets a hidden request ride inside a body (a body framed both by
    // Transfer-Encoding and by Content-Length, differing lengths): refused on every route, and the
    // connection closed after it. So are heads of other versions and without exactly one Host.
    if (headVerdictStatus(framing.verdict) != 0) {
        return DispatchStep::RefuseHead;
    }
    // Tested before the body, so a listener that cannot be admitted is refused without its body
    // being passed over first. A bad head still wins over this: BadRequest with listenerOnReserve
    // set gives RefuseHead.
    if (listenerOnReserve) {
        return DispatchStep::ListenersFull;
    }
    // A body on a route that takes none is never the next request.
    const bool body =
        framing.verdict == HeadVerdict::Chunked || (framing.verdict == HeadVerdict::Length && framing.length > 0);
    // These three routes get the request with its body still unread. A GET with Content-Length: 12
    // comes to PassOverBody, the same GET with Content-Length: 0 goes straight to Route, and a
    // chunked Manage request goes to Route too.
    const bool takesBody =
        code == RequestCode::Source || code == RequestCode::ModernMetadata || code == RequestCode::Manage;
    return body && !takesBody ? DispatchStep::PassOverBody : DispatchStep::Route;
}
