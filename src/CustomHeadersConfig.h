#pragma once

// The extra response headers and cross-origin rules an operator sets at each level of the
// configuration, and their loader.

#include <map>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

// One level's extra response header lines and cross-origin rules (server-wide, listen socket, virtual
// host or mount). Built by the configuration load and never changed once its snapshot is current.
class CustomHeadersConfig {
public:
    void addHeader(const std::string& name, const std::string& value);
    bool isOriginAllowed(const std::string& origin) const;

    std::map<std::string, std::string> headers;
    std::vector<std::string> allowedOrigins;
    std::string exposeHeaders;
    std::string headerLines;
};

// The joined header lines, origin verdict and expose-headers value of one response.
struct CustomHeaderSet {
    std::string headerLines;
    bool originAllowed = true;
    std::string exposeHeaders;
};

// Reads one custom-headers (or custom-request-headers) element into out.
void loadCustomHeaders(const boost::property_tree::ptree& element, CustomHeadersConfig& out);
