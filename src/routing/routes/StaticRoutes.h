#pragma once

// The static file route family: files of the web root, with conditional and range requests.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "http/HeaderFields.h"
#include "routing/Exchange.h"

class RouteServices;

// What a request for a regular file gets, decided from its headers and the file's size and ETag alone:
// 304 when If-None-Match names the ETag exactly, 416 for a range that selects no byte, 206 for one
// satisfiable range, else 200 (a list of ranges or another unit sends the whole file). headerLines are
// the answer's header lines; a 200 or 206 also carries its Content-Type line, its caching time
// (playlistCacheSeconds for ".m3u8", else 300) and the byte span of the body.
using StaticFileAnswer = FileAnswer;

StaticFileAnswer negotiateStaticFile(const HeaderFields& requestHeaders,
                                     const std::string& filePath, uint64_t size, const std::string& etag,
                                     int playlistCacheSeconds, const std::vector<std::string>& extraHeaders);
// The same, written into answer, whose strings and lines are reused in their own room.
void negotiateStaticFileInto(const HeaderFields& requestHeaders, const std::string& filePath, uint64_t size,
                             const std::string& etag, int playlistCacheSeconds,
                             const std::vector<std::string>& extraHeaders, StaticFileAnswer& answer);

// A file of root (the web root when empty): the path is kept inside the root (links followed must stay
// there), HLS segments and artwork of relayed mounts come from the origin cache, then the negotiated
// answer and the file's transfer.
void handleStaticFile(Exchange& exchange, RouteServices& services, const std::string& path,
                      const boost::filesystem::path& root, const std::vector<std::string>& extraHeaders,
                      int cacheSeconds);
