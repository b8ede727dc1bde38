#pragma once

// The Content-Type lines of the answers the server builds, each with its CRLF, and the Connection
// values of its heads; CONTENT_TYPE_NONE is an answer without a Content-Type line.

#include <string>

inline const std::string CONTENT_TYPE_NONE;
inline const std::string CONTENT_TYPE_TEXT = "Content-Type: text/plain; charset=UTF-8\r\n";
inline const std::string CONTENT_TYPE_HTML = "Content-Type: text/html; charset=UTF-8\r\n";
inline const std::string CONTENT_TYPE_XML = "Content-Type: text/xml; charset=UTF-8\r\n";
inline const std::string CONTENT_TYPE_JSON = "Content-Type: application/json; charset=UTF-8\r\n";
inline const std::string CONTENT_TYPE_M3U = "Content-Type: audio/x-mpegurl; charset=UTF-8\r\n";
inline const std::string CONTENT_TYPE_PLS = "Content-Type: audio/x-scpls; charset=UTF-8\r\n";
inline const std::string CONTENT_TYPE_MPEGURL = "Content-Type: audio/mpegurl\r\n";
inline const std::string CONTENT_TYPE_XSPF = "Content-Type: application/xspf+xml; charset=UTF-8\r\n";
inline const std::string CONTENT_TYPE_EVENT_STREAM = "Content-Type: text/event-stream; charset=UTF-8\r\n";
inline const std::string CONNECTION_CLOSE = "close";
inline const std::string CONNECTION_KEEP_ALIVE = "Keep-Alive";
