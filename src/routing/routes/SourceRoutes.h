#pragma once

// The source route family: encoders connecting to a mount.

#include <string>

class Exchange;
class RouteServices;

// Source admission: an encoder's SOURCE or PUT, once its credentials pass, becomes the mount's source
// session, or hands its connection to the session that the mount's listeners are still attached to; a
// mount in use is refused 403 unless the encoder kicks the live source.
void handleSourceConnection(Exchange& exchange, RouteServices& services);
void admitSource(Exchange& exchange, RouteServices& services, const std::string& mount);
// 403 "Mountpoint in use", offering the kick.
void sendMountpointInUse(Exchange& exchange);
