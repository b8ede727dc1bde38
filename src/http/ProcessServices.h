#pragma once

// The services the process owns once and lends to every server it makes.

class AdManager;
class CachingProxy;
class HealthChecker;

// What sessions and routes reach of the process through their server: the advert cache, the health
// checker and the origin cache. ServerProcess owns this record and the first two, fills it in once they
// are made at start-up (after the sockets are bound and the process runs as its account, before any
// worker runs) and keeps them until the process ends. A server made without one (in a unit test) has no
// advert cache and no health checker.
struct ProcessServices {
    AdManager* adverts = nullptr;
    HealthChecker* health = nullptr;
    // Empty: the process-wide origin cache, made on first use (CachingProxy::instance).
    CachingProxy* originCache = nullptr;
};
