// One level's extra response headers and cross-origin rules, and their configuration load.

#include "CustomHeadersConfig.h"

#include <algorithm>

#include <boost/property_tree/ptree.hpp>
#include <fmt/format.h>

#include "ConfigValues.h"

void CustomHeadersConfig::addHeader(const std::string& name, const std::string& value) {
    // A repeated name replaces the earlier value; names differing only in case stay separate
    // entries.
    headers[name] = value;
    // The lines are formatted once here so that a response only concatenates them.
    headerLines.clear();
    // Rebuilding from the whole map leaves no stale line after a replacement: X-A set to 1, then
    // 2, gives just "X-A: 2\r\n". Lines follow the map's name order, not the order of the calls.
    for (const auto& [headerName, headerValue] : headers) {
        headerLines += fmt::format("{}: {}\r\n", headerName, headerValue);
    }
}

bool CustomHeadersConfig::isOriginAllowed(const std::string& origin) const {
    // An empty list admits every origin; otherwise the text must match an entry exactly, including
    // case.
    return allowedOrigins.empty() ||
           std::find(allowedOrigins.begin(), allowedOrigins.end(), origin) != allowedOrigins.end();
}

void loadCustomHeaders(const boost::property_tree::ptree& element, CustomHeadersConfig& out) {
    using tavl::config::text;
    // Walking the children picks up repeated elements, which a path lookup would miss because it
    // finds just the first.
    for (const auto& [name, child] : element) {
        if (name == "add-header") {
            out.addHeader(text(child, "<xmlattr>.name"), text(child, "<xmlattr>.value"));
        } else if (name == "cors") {
            for (const auto& [corsName, corsChild] : child) {
                if (corsName == "allow-origin" || corsName == "allowed-origin") {
                    out.allowedOrigins.push_back(corsChild.data());
                }
            }
        }
    }
    const std::string expose = text(element, "cors.expose-headers");
    // An absent or empty element leaves any value already in out untouched.
    if (!expose.empty()) {
        out.exposeHeaders = expose;
    }
}
