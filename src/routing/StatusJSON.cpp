// The JSON status documents built from the live sources, listeners and configuration.

#include "routing/StatusJSON.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "HttpHelpers.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "logger.h"
#include "routing/MetadataHistoryDocument.h"
#include "stream/HTTPSourceSession.h"
#include "stream/SourceMetadata.h"

using nlohmann::json;

namespace {

// Picks the strftime pattern in formatTime. The documents print each start time in both forms,
// from one time point.
enum class JSONTimeForm { RFC822, ISO8601 };

// Invalid UTF-8 from an encoder or a metadata update must not make a whole document fail.
std::string documentText(const json& value) {
    // Indents by four spaces and leaves valid non-ASCII text as UTF-8, since the false turns
    // ensure_ascii off. The replace handler writes U+FFFD for bad bytes, where the library's
    // default handler would throw.
    return value.dump(4, ' ', false, json::error_handler_t::replace);
}

// Local time, whole seconds.
std::string formatTime(std::chrono::system_clock::time_point time, JSONTimeForm form) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    // Integer division drops the fraction: 1,999,999,999 nanoseconds give second 1, not 2.
    const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000);
    std::tm local{};
    // The result goes into this call's own tm, so calls on several threads do not share the static
    // buffer that localtime uses.
    localtime_r(&seconds, &local);
    char buffer[64];
    // strftime returns the number of characters written, without the terminator, and the string is
    // built from that count. Both patterns end in a numeric offset without a colon, such as +0200.
    const std::size_t length = form == JSONTimeForm::RFC822
                                   ? std::strftime(buffer, sizeof(buffer), "%a, %d %b %Y %H:%M:%S %z", &local)
                                   : std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%S%z", &local);
    return std::string(buffer, length);
}

// The map's entries only; its artwork fields are not part of any document.
json entriesObject(const SourceMetadataMap& metadata) {
    // Starting as an object rather than a default json makes a map without entries print {}
    // instead of null.
    json object = json::object();
    for (const auto& [key, value] : metadata) {
        object[key] = value;
    }
    return object;
}

// A missing map becomes {}, so "metadata_ext" is an object whether or not the source sent any
// extra fields.
json metadataObject(const std::shared_ptr<SourceMetadataMap>& metadata) {
    return metadata ? entriesObject(*metadata) : json::object();
}

} // namespace

void buildFormatJSON(json& object, const std::shared_ptr<HTTPSourceSession>& source) {
    const HeaderFields headers = source->getRequestHeaders();
    json format = json::object();
    format["bitrate"] = source->bitrate.load();
    format["channels"] = source->channels.load();
    format["codec"] = std::string(audioCodecName(source->codec.load()));
    // The key is left out when the request had no such header; it is not written as null or as an
    // empty string.
    if (const auto it = headers.find("content-type"); it != headers.end()) {
        format["content_type"] = it->second;
    }
    format["samplerate"] = source->sampleRate.load();
    // Attached as the last step, so an exception while the values are gathered leaves the caller's
    // object without a half-filled "format". buildMountStatusJSON relies on this when it catches
    // and carries on.
    object["format"] = std::move(format);
}

// The overloads that take an HTTPStreamingServer all pass through here, so the ones that take an
// AnsweringServer hold the only real implementation and can be called without a server object.
AnsweringServer answeringServerOf(const HTTPStreamingServer& server) {
    return {server.listenSocket.tls, server.listenSocket.port, server.startTime};
}

std::string statusListenUrl(const HTTPStreamingServer& server, const std::string& mount) {
    return statusListenUrl(answeringServerOf(server), mount);
}

std::string statusListenUrl(const AnsweringServer& server, const std::string& mount) {
    const int32_t port = server.port;
    // The range is tested before the cast because a uint16_t would wrap: 70000 would turn into
    // 4464, a valid-looking port. Values outside 1 to 65535 are passed on as 0.
    return makeAbsoluteUrl(server.tls, port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0,
                           getConfig()->hostname, mount);
}

json buildIcecastSourceJSON(const std::shared_ptr<HTTPSourceSession>& source, ListenerRegistry& registry,
                            const HTTPStreamingServer& server) {
    return buildIcecastSourceJSON(source, registry, answeringServerOf(server));
}

json buildIcecastSourceJSON(const std::shared_ptr<HTTPSourceSession>& source, ListenerRegistry& registry,
                            const AnsweringServer& server) {
    const HeaderFields headers = source->getRequestHeaders();
    const std::string listenUrl = statusListenUrl(server, source->mountName);

    json object = json::object();
    object["audio_info"] = "";
    object["genre"] = headerOr(headers, "ice-genre");
    object["ice-bitrate"] = source->bitrate.load();
    object["ice-channels"] = source->channels.load();
    object["ice-samplerate"] = source->sampleRate.load();
    // Counted under the source's own mountName, while buildMountStatusJSON counts under the mount
    // it is given. The cast fixes the JSON number as an unsigned 64-bit one.
    object["listeners"] = static_cast<uint64_t>(registry.getListenerCount(source->mountName));
    object["listenurl"] = listenUrl;
    // The three playlist URLs extend the listen URL computed above, so scheme, host and port
    // cannot differ between them within one element.
    object["m3u_url"] = listenUrl + "/listen.m3u";
    object["pls_url"] = listenUrl + "/listen.pls";
    object["xspf_url"] = listenUrl + "/listen.xspf";
    object["mount"] = source->mountName;
    object["server_description"] = headerOr(headers, "ice-description");
    object["server_name"] = headerOr(headers, "ice-name");
    object["server_url"] = headerOr(headers, "ice-url");
    object["server_type"] = headerOr(headers, "content-type");
    object["stream_start"] = formatTime(source->connectTime, JSONTimeForm::RFC822);
    object["stream_start_iso8601"] = formatTime(source->connectTime, JSONTimeForm::ISO8601);
    object["title"] = source->getSong();
    return object;
}

uint64_t buildMountStatusJSON(json& object, const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source,
                              ListenerRegistry& registry) {
    // Read before both try blocks, so the caller can add it to its totals even when both stages
    // fail. An exception from this call itself is not caught here and reaches the caller.
    const uint64_t count = registry.getListenerCount(mount);

    // Two stages, so that a failure in the metadata still leaves the format, and the count is always returned.
    try {
        // Set first in the stage, so that it stays in the object if reading the metadata then
        // throws.
        object["listener_count"] = count;
        json metadata = json::object();
        // Taken once and held by value, so the extension map and the song printed below belong to
        // the same reading.
        const SourceMetadata current = source->getCurrentMetadata();
        metadata["metadata_ext"] = metadataObject(current.metadata);
        metadata["now_playing"] = current.song;
        // A throw before this line leaves no "metadata" key at all, and no "status" either, since
        // that is set after it.
        object["metadata"] = std::move(metadata);
        object["status"] = sourceStateName(source->getState());
    } catch (const json::exception& error) {
        // json::exception derives from std::exception, so its handler has to come first; otherwise
        // the general one would take it and the id would not be logged.
        LOG(spdlog::level::err, "Song metadata for {} could not be serialized to JSON.\nmessage: {}\nexception id: {}",
            mount, error.what(), error.id);
    } catch (const std::exception& error) {
        LOG(spdlog::level::err, "Song metadata for {} could not be serialized to JSON.\nmessage: {}", mount,
            error.what());
    } catch (...) {
        LOG(spdlog::level::err, "/health JSON metadata exception");
    }

    try {
        // Runs even after the first stage has failed, because the handlers above log and do not
        // rethrow.
        buildFormatJSON(object, source);
    } catch (const json::exception& error) {
        LOG(spdlog::level::err, "Stream format for {} could not be serialized to JSON.\nmessage: {}\nexception id: {}",
            mount, error.what(), error.id);
    } catch (const std::exception& error) {
        LOG(spdlog::level::err, "Stream format for {} could not be serialized to JSON.\nmessage: {}", mount,
            error.what());
    } catch (...) {
        LOG(spdlog::level::err, "metadata exception");
    }
    return count;
}

std::string buildIcestatsJSON(const HTTPStreamingServer& server, ListenerRegistry& registry, SourceSessionMap& sources) {
    return buildIcestatsJSON(answeringServerOf(server), registry, sources);
}

std::string buildIcestatsJSON(const AnsweringServer& server, ListenerRegistry& registry, SourceSessionMap& sources) {
    // This one pointer serves the host name and each mount lookup below. statusListenUrl calls
    // getConfig() again for itself.
    const ServerConfig* config = getConfig();

    json icestats = json::object();
    icestats["admin"] = "";
    icestats["host"] = config->hostname;
    icestats["location"] = "Earth";
    icestats["server_id"] = "TAVL";
    icestats["server_start"] = formatTime(server.startTime, JSONTimeForm::RFC822);
    icestats["server_start_iso8601"] = formatTime(server.startTime, JSONTimeForm::ISO8601);

    json list = json::array();
    sources.forEachSource([&](const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source) {
        if (!source) {
            return;
        }
        const std::shared_ptr<MountConfig> mountConfig = config->findMountConfig(mount);
        // Hidden and unconfigured mounts are passed over without an error. The health summary
        // differs: it does not test hidden, so such sources are listed and counted there.
        if (!mountConfig || mountConfig->hidden) {
            return;
        }
        json element = buildIcecastSourceJSON(source, registry, server);
        // Added here and not in buildIcecastSourceJSON, so direct callers of that function get an
        // element without this key.
        element["dummy"] = nullptr;
        list.push_back(std::move(element));
    });
    // As Icecast writes it, and as its status readers expect: one source is an object, not a list of one.
    if (list.size() == 1) {
        // With no source the value is [], with one it is {...}, and with two it is [{...}, {...}].
        // The test has to come after the filtering above, since skipped sources must not count.
        icestats["source"] = std::move(list.front());
    } else {
        icestats["source"] = std::move(list);
    }

    json document = json::object();
    document["icestats"] = std::move(icestats);
    return documentText(document);
}

namespace {

std::string metadataHistoryText(const std::list<SourceMetadata>& history) {
    // Stays null, not an empty array, when the history has no entries.
    json entries;
    for (const SourceMetadata& entry : history) {
        json metadata = json::object();
        metadata["metadata_ext"] = metadataObject(entry.metadata);
        metadata["song"] = entry.song;
        json item = json::object();
        item["metadata"] = std::move(metadata);
        // Milliseconds since the epoch, cut and not rounded: 1,999,999 nanoseconds give 1.
        item["timestamp"] = static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(entry.time.time_since_epoch()).count() / 1000000);
        // The first push_back turns the null value into an array.
        entries.push_back(std::move(item));
    }
    return documentText(entries);
}

} // namespace

std::string buildMetadataHistoryJSON(const std::shared_ptr<HTTPSourceSession>& source) {
    return metadataHistoryText(source->getHistory());
}

namespace {

// What tells one history from another without holding its entries (which own artwork files): each
// entry's map, as an address only, its song and its time.
struct HistoryEntryKey {
    // Compared but not dereferenced, because the key does not keep the map alive.
    const SourceMetadataMap* metadata;
    std::string song;
    std::chrono::system_clock::time_point time;
    // The memberwise comparison is what lets two key vectors be compared with ==. Entries must
    // match in the same order, so an added, dropped or changed entry makes the keys differ.
    bool operator==(const HistoryEntryKey&) const = default;
};

std::vector<HistoryEntryKey> keyOf(const std::list<SourceMetadata>& history) {
    std::vector<HistoryEntryKey> key;
    key.reserve(history.size());
    for (const SourceMetadata& entry : history) {
        key.push_back({entry.metadata.get(), entry.song, entry.time});
    }
    return key;
}

// The newest history document of each source, and the history it was made of.
struct HistoryDocument {
    // Weak, so that the table does not keep a source alive after its last owner has let it go.
    std::weak_ptr<HTTPSourceSession> source;
    std::vector<HistoryEntryKey> key;
    // Shared and const, so a reader can go on using a text after the table has replaced or erased
    // its record.
    std::shared_ptr<const std::string> text;
};

// Guards historyDocuments and every record in it, including while a new text is being made.
std::mutex historyDocumentsMutex;
std::map<const HTTPSourceSession*, HistoryDocument> historyDocuments;

} // namespace

std::shared_ptr<const std::string> sharedMetadataHistoryJSON(const std::shared_ptr<HTTPSourceSession>& source) {
    // The history is read and its key built before the mutex is taken, so time spent in
    // getHistory() does not hold up readers of other sources.
    const std::list<SourceMetadata> history = source->getHistory();
    std::vector<HistoryEntryKey> key = keyOf(history);
    // Made under the lock, so that readers arriving together after a change wait for one document.
    std::lock_guard lock(historyDocumentsMutex);
    // The first request for a source creates an empty record here. Its null text fails the test
    // below, so the document is then built.
    HistoryDocument& document = historyDocuments[source.get()];
    // The table is keyed by raw address, and a new source can be allocated where an old one stood.
    // Comparing the locked weak pointer with the caller's source keeps the old source's text from
    // being returned for it.
    if (document.text && document.source.lock() == source && document.key == key) {
        return document.text;
    }
    // The new record is complete before it is assigned, so a throw while the text is made leaves
    // the earlier record as it was.
    document = HistoryDocument{source, std::move(key), std::make_shared<const std::string>(metadataHistoryText(history))};
    // Copied out before the sweep. The sweep cannot remove this record, since the caller's pointer
    // keeps the source alive, and erasing other nodes of a std::map leaves the reference valid.
    auto text = document.text;
    // Documents of sources that have gone are dropped here, so the table holds live sources only.
    std::erase_if(historyDocuments, [](const auto& item) { return item.second.source.expired(); });
    return text;
}

std::string buildServerHealthJSON(ListenerRegistry& registry, SourceSessionMap& sources,
                                  const HealthReadings& readings) {
    const ServerConfig* config = getConfig();

    json document = json::object();
    // Both are set to objects up front, so a server without sources prints {} for each and not a
    // missing key.
    document["mounts"] = json::object();
    document["mount_pools"] = json::object();
    uint64_t totalListeners = 0;
    uint64_t totalSources = 0;

    // A source whose mount is no longer configured fails the whole summary; the caller answers for it.
    sources.forEachSource([&](const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source) {
        if (!source) {
            return;
        }
        // Indexing creates the mount's entry, which is then filled in place. The returned count
        // feeds the pool and server totals, even when parts of the entry could not be built.
        const uint64_t count = buildMountStatusJSON(document["mounts"][mount], mount, source, registry);
        const std::string pool = source->getMountConfig()->pool;
        json& pools = document["mount_pools"];
        if (!pools.contains(pool)) {
            // The counter starts as an unsigned zero, so the read and add below work for the first
            // mount as for later ones. Two mounts of one pool with 3 and 5 listeners take it from
            // 0 to 3 to 8.
            pools[pool] = json::object({{"listener_count", uint64_t{0}}});
        }
        json& poolCount = pools[pool]["listener_count"];
        poolCount = poolCount.get<uint64_t>() + count;
        totalListeners += count;
        ++totalSources;
    });

    document["total_listener_count"] = totalListeners;
    document["total_source_count"] = totalSources;
    // With a limit of zero or less the key is absent, so a reader has to treat "bandwidth_mbps" as
    // optional. The next two keys depend on their settings in the same way.
    if (config->bandwidthLimitMbps.load() > 0) {
        document["bandwidth_mbps"] = static_cast<double>(readings.bandwidthMbps);
    }
    if (!config->rrHealthUrl.empty()) {
        document["rr_status_ok"] = readings.upstreamOK;
    }
    if (!config->configVersion.empty()) {
        document["config_version"] = config->configVersion;
    }
    // Whole seconds since the epoch, unlike the timestamps of the metadata history, which are in
    // milliseconds.
    document["last_config_reload"] = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(config->loadedAt.time_since_epoch()).count());
    return documentText(document);
}

std::string htmlEncode(const std::string& text) {
    std::string encoded;
    encoded.reserve(text.size());
    // Going byte by byte does not damage UTF-8, because the five characters are ASCII and bytes of
    // multi-byte sequences all lie above that range. One pass also means that an added & is not
    // encoded again: a<b gives a&lt;b, while an input of &lt; gives &amp;lt;.
    for (const char c : text) {
        switch (c) {
        case '"':
            encoded += "&quot;";
            break;
        case '&':
            encoded += "&amp;";
            break;
        case '\'':
            encoded += "&apos;";
            break;
        case '<':
            encoded += "&lt;";
            break;
        case '>':
            encoded += "&gt;";
            break;
        default:
            encoded += c;
        }
    }
    return encoded;
}
