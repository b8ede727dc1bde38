#pragma once

// The routes that emulate Icecast's status pages, for the tools and pages that read them.

class Exchange;
class RouteServices;

// The status documents of the status-page emulation: status-json.xsl, the HTML status page rendered from
// the operator's template, and the XML documents /admin/listclients, /admin/listmounts and /admin/stats.
void handleIcecastStatusJSONPage(Exchange& exchange, RouteServices& services);
void handleIcecastStatusXMLPage(Exchange& exchange, RouteServices& services);
void handleIcecastListClients(Exchange& exchange, RouteServices& services);
void handleIcecastListMounts(Exchange& exchange, RouteServices& services);
void handleIcecastStats(Exchange& exchange, RouteServices& services);
