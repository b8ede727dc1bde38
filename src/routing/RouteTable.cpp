#include "routing/RouteTable.h"

#include <array>

#include <boost/algorithm/string/predicate.hpp>

#include "routing/HTTPSessionFactory.h"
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
RouteResult moved(HTTPSessionFactory& factory) {
    Route(factory, factory.routeServices());
    return RouteResult::Taken;
}

template <RequestCode Code>
RouteResult playlist(HTTPSessionFactory& factory) {
    handlePlaylistRequest(factory, factory.routeServices(), Code);
    return RouteResult::Taken;
}

RouteResult serverHealth(HTTPSessionFactory& factory) {
    if (factory.currentRequest().path != "/health") {
        return RouteResult::Declined;
    }
    handleServerHealthRequest(factory, factory.routeServices());
    return RouteResult::Taken;
}

RouteResult favicon(HTTPSessionFactory& factory) {
    if (factory.currentRequest().path != "/favicon.ico") {
        return RouteResult::Declined;
    }
    factory.reply(Reply::notFound());
    return RouteResult::Taken;
}

RouteResult listener(HTTPSessionFactory& factory) {
    return handleListenerRequest(factory, factory.routeServices());
}

RouteResult hlsPlaylist(HTTPSessionFactory& factory) {
    if (!boost::algorithm::ends_with(factory.currentRequest().path, "hls.m3u8")) {
        return RouteResult::Declined;
    }
    handleHLSPlaylist(factory, factory.routeServices());
    return RouteResult::Taken;
}

RouteResult staticFile(HTTPSessionFactory& factory) {
    handleStaticFile(factory, factory.routeServices(), factory.currentRequest().path, {}, {}, 300);
    return RouteResult::Taken;
}

constexpr std::array<RouteEntry, 5> getChain = {&serverHealth, &favicon, &listener, &hlsPlaylist, &staticFile};

// A GET walks its chain until an entry takes it.
RouteResult getRequest(HTTPSessionFactory& factory) {
    for (const RouteEntry entry : getChain) {
        if (entry(factory) == RouteResult::Taken) {
            return RouteResult::Taken;
        }
    }
    return RouteResult::Declined;
}

const std::array codeRoutes = {
    CodeRoute{RequestCode::Source, &moved<&handleSourceConnection>, false},
    CodeRoute{RequestCode::LegacyMetadata, &moved<&handleLegacySourceMetadataUpdate>, false},
    CodeRoute{RequestCode::ModernMetadata, &moved<&handleModernSourceMetadataUpdate>, false},
    CodeRoute{RequestCode::Get, &getRequest, false},
    CodeRoute{RequestCode::SSEMetadata, &moved<&handleSSEMetadataRequest>, false},
    CodeRoute{RequestCode::CORSPreflight, &moved<&handleCORSPreflight>, false},
    CodeRoute{RequestCode::MetadataHistory, &moved<&handleMetadataHistoryRequest>, false},
    CodeRoute{RequestCode::MountHealth, &moved<&handleMountHealthRequest>, false},
    CodeRoute{RequestCode::PlaylistM3U, &playlist<RequestCode::PlaylistM3U>, false},
    CodeRoute{RequestCode::PlaylistPLS, &playlist<RequestCode::PlaylistPLS>, false},
    CodeRoute{RequestCode::PlaylistXSPF, &playlist<RequestCode::PlaylistXSPF>, false},
    CodeRoute{RequestCode::StatusJSON, &moved<&handleIcecastStatusJSONPage>, true},
    CodeRoute{RequestCode::StatusXSL, &moved<&handleIcecastStatusXMLPage>, true},
    CodeRoute{RequestCode::ListClients, &moved<&handleIcecastListClients>, true},
    CodeRoute{RequestCode::ListMounts, &moved<&handleIcecastListMounts>, true},
    CodeRoute{RequestCode::Stats, &moved<&handleIcecastStats>, true},
    CodeRoute{RequestCode::Manage, &moved<&handleManageAPIRequest>, false},
};

} // namespace

const CodeRoute* routeForCode(RequestCode code) {
    for (const auto& route : codeRoutes) {
        if (route.code == code) {
            return &route;
        }
    }
    return nullptr;
}
