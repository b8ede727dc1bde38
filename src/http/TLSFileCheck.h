#pragma once

// A start-up check that the TLS certificates and keys can be read, so that the start fails instead of
// every handshake.

#include <string>
#include <vector>

class ServerConfig;

// The TLS files that the configuration's TLS listen sockets would load but that cannot be read (an
// existing file the server's user may not open), each as "<what> <path>: <reason>". Empty without a
// TLS listen socket. A missing file is left to the TLS context's own report.
std::vector<std::string> unreadableTLSFiles(const ServerConfig& config);
