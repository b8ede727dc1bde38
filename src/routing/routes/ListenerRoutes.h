#pragma once

// The listener route family: admitting a player to a mount's stream.

#include "routing/RouteTable.h"
#include "routing/routes/FallbackResolver.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class Exchange;
class RouteServices;

// Listener admission of a stream request: the live source, its limits, a relay or looped file to start,
// the fallback chain, the start position and ICY metadata, the listener id and listener_add check, and
// the listener session that takes the connection over. Declined when the path names no configured mount
// (nor does the chain it falls back along), so that the next route of a GET takes it.
RouteResult handleListenerRequest(Exchange& exchange, RouteServices& services);

// The ICY metadata interval a player asks for (its icy-metadata header), unless the query or its user
// agent turns metadata off.
long getIcyMetadataRequest(const Request& request);

// 503 for a fallback chain longer than the hop limit (or a loop), logged with the hop refused.
void sendFallbackLimitReached(Exchange& exchange, const std::string& hop);

// 403: the mount or the server has as many listeners as it allows.
void sendMaxListenersReached(Exchange& exchange);

// Request headers through which a player could grant itself what only the settings or the webhook's
// answer may give: time limits, redirects, refusal texts and adverts.
bool isAnswerOnlyHeader(const std::string& name);

// The fallback walk's view of the server through the route services (the listener and HLS routes').
class ServiceMountLookup final : public MountLookup {
  public:
    explicit ServiceMountLookup(RouteServices& services);

    std::shared_ptr<MountConfig> mountConfig(const std::string& mount) const override;
    std::optional<SourceView> source(const std::string& mount) const override;
    std::size_t listenerCount(const std::string& mount) const override;
    int32_t maxClients() const override;

  private:
    RouteServices& services;
};
