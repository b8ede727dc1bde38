#pragma once

// The metadata route family: updates sent by encoders and operators, and their relay to an origin.

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

class Exchange;
class HTTPSourceSession;
class RouteServices;
struct TLSPath;

// Metadata updates: the legacy form (GET /admin/metadata?mount=...&mode=updinfo&song=...), forwarded to
// the origin of a relayed mount without a live source here, and the POST form (POST /<mount>/metadata
// with a multipart/form-data body, read once the sender has proved it may update the mount).
void handleLegacySourceMetadataUpdate(Exchange& exchange, RouteServices& services);
void handleModernSourceMetadataUpdate(Exchange& exchange, RouteServices& services);
// The POST form's second step, with the body's fields.
void handleModernSourceMetadataUpdatePOSTBodyReady(Exchange& exchange, RouteServices& services,
                                                   const std::shared_ptr<std::map<std::string, std::string>>& fields);

// The answer of an update that was applied (or whose credentials would do).
void sendMetadataUpdateSuccess(Exchange& exchange);
// How many bytes before the stream's end an update that came over TLS applies from: what the source sends
// during one round trip (twice that under TLS 1.2), 0 under other versions or on a plain connection.
int computeTLSMetadataOffset(Exchange& exchange, const std::shared_ptr<HTTPSourceSession>& source);
int tlsMetadataOffset(const std::optional<TLSPath>& path, double bitrateKbps);

// Forwarding a legacy update to the origin of a relayed mount: the discovery URL names the origin, which
// gets the update with the sender's credentials; its answer is relayed as it came.
void findOrigin(Exchange& exchange, RouteServices& services, const std::string& mountName);
void proxyMetadataRequestToOrigin(Exchange& exchange, RouteServices& services, const std::string& mountName,
                                  const std::string& location);
// 502, or 504 when the outgoing request failed at its time limit.
void sendGatewayFailure(Exchange& exchange, std::chrono::steady_clock::time_point started);
void sendBadGateway(Exchange& exchange);
// The answer of an update that failed with an exception: 500, or a close when an answer went out already.
void answerFailedMetadataUpdate(Exchange& exchange, const std::string& mountName, const std::exception& error);
