// The status documents that Icecast tools and pages read, built from the live state.

#include "routing/routes/StatusRoutes.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "HttpHelpers.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/ContentTypes.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "logger.h"
#include "routing/Exchange.h"
#include "routing/RequestClassifier.h"
#include "routing/RouteServices.h"
#include "routing/StatusJSON.h"
#include "routing/TemplateRenderer.h"
#include "stream/HTTPSourceSession.h"
#include "stream/StreamAudioBuffer.h"

using boost::property_tree::ptree;

namespace {

// Answers status requests as JSON, XML or a rendered template, reading the live sources, listener
// registry and configuration at the moment of the call. The XML handlers fill a property tree and
// hand it to one shared function that serializes and sends it. Those handlers build their tree
// inside a continuation passed to decideThen, so the work follows the access decision, while the
// JSON document and the template page answer directly. Walks over the source map skip empty
// entries, and times shown as dates come from the wall clock while durations come from the steady
// clock.
enum class LocalTimeForm { Log, RFC822, ISO8601 };

// Local time of a wall-clock time, whole seconds.
std::string localTime(std::chrono::system_clock::time_point time, LocalTimeForm form) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    // localtime_r fills the caller's own struct, so concurrent requests don't share the static
    // buffer that plain localtime uses.
    localtime_r(&seconds, &local);
    char buffer[64];
    std::size_t length = 0;
    switch (form) {
    case LocalTimeForm::Log:
        // Gives, for example, "05/Mar/2024:14:07:09 +0100". Month names here and day names in the
        // next form follow the process's C locale.
        length = std::strftime(buffer, sizeof(buffer), "%d/%b/%Y:%H:%M:%S %z", &local);
        break;
    case LocalTimeForm::RFC822:
        // The longest of the three forms: "Tue, 05 Mar 2024 14:07:09 +0100" takes 31 characters,
        // well inside the 64-byte buffer.
        length = std::strftime(buffer, sizeof(buffer), "%a, %d %b %Y %H:%M:%S %z", &local);
        break;
    case LocalTimeForm::ISO8601:
        // The offset from %z has no colon, as in "2024-03-05T14:07:09+0100".
        length = std::strftime(buffer, sizeof(buffer), "%FT%T%z", &local);
        break;
    }
    // strftime returns the characters written without the terminator, or 0 when the text doesn't
    // fit, so a failure gives an empty string instead of reading an undefined buffer.
    return std::string(buffer, length);
}

// Uses the steady clock so that an adjustment of the system time can't make a duration jump or
// turn negative. Fractions are cut off: 59.9 seconds counts as 59.
int64_t secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

// Builds one source element for the stats document. A mount without a configuration gets only the
// basic entries and its content type; the block in the middle needs the configuration. The
// listener count is passed in, so the caller decides when it is taken.
ptree statsSourceElement(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source,
                         std::size_t listeners, RouteServices& services) {
    // Headers are copied and the stream figures are loaded once, so every entry derived from the
    // same figure agrees even if the source updates it while the element is being built.
    const auto headers = source->getRequestHeaders();
    const int32_t bitrate = source->bitrate.load();
    const int32_t channels = source->channels.load();
    const int32_t sampleRate = source->sampleRate.load();
    const int64_t connected = secondsSince(source->startTime);

    ptree element;
    // The "<xmlattr>" path makes mount an attribute of the element. The entries after it use add,
    // which appends a child each time and never replaces an earlier one of the same name.
    element.put("<xmlattr>.mount", mount);
    element.add("audio_codecid", 10);
    element.add("audio_info", headerOr(headers, "ice-audio-info"));
    element.add("bitrate", bitrate);
    element.add("connected", connected);
    element.add("genre", headerOr(headers, "ice-genre"));
    element.add("ice-bitrate", bitrate);
    element.add("ice-channels", channels);
    element.add("ice-samplerate", sampleRate);
    // The product is computed unsigned because signed overflow would be undefined; a bitrate of
    // 128 gives 131072.
    element.add("incoming_bitrate", static_cast<int32_t>(static_cast<uint32_t>(bitrate) * 1024u));
    element.add("listener_connections", listeners);
    element.add("listener_peak", listeners);
    element.add("listeners", listeners);
    element.add("listenurl", statusListenUrl(services.answeringServer(), mount));

    if (const auto mountConfig = services.config().findMountConfig(mount)) {
        const auto history = source->getHistory();
        // Without any history entry the connect time stands in, so the value is a real time even
        // before the first title arrives. connectTime is a wall-clock time, unlike startTime,
        // which only serves for durations.
        const auto updated = history.empty() ? source->connectTime : history.front().time;
        element.add("metadata_updated", localTime(updated, LocalTimeForm::Log));
        element.add("max_listeners", mountConfig->maxListeners);
        element.add("mpeg_channels", channels);
        element.add("mpeg_samplerate", sampleRate);
        element.add("outgoing_kbitrate", bitrate);
        element.add("public", headerOr(headers, "ice-public", "1"));
        int64_t queueSize = 0;
        if (const auto ring = source->getAudioBuffer()) {
            // The lock covers only the capacity read and is released at the end of this block. A
            // source without a buffer reports a queue size of 0.
            const StreamAudioBuffer::ReadLock held(*ring);
            queueSize = ring->capacity();
        }
        element.add("queue_size", queueSize);
        element.add("server_name", headerOr(headers, "ice-name"));
        element.add("server_type", headerOr(headers, "content-type"));
        element.add("slow_listeners", 0);
        element.add("source_ip", source->remoteAddress);
        element.add("stream_start", localTime(source->connectTime, LocalTimeForm::RFC822));
        element.add("stream_start_iso8601", localTime(source->connectTime, LocalTimeForm::ISO8601));
        // Read once so that both title entries below carry the same text even if the song changes
        // in between.
        const std::string title = source->getSong();
        element.add("title", title);
        element.add("yp_currently_playing", title);
        element.add("total_bytes_read", static_cast<int64_t>(bitrate) * connected * 1024);
        // Relaxed order is enough, as the counter is only reported and guards no other data. One
        // load feeds both entries, and the megabyte figure rounds down: 5242879 bytes gives 4.
        const uint64_t sent = source->listenerBytesSent.load(std::memory_order_relaxed);
        element.add("total_bytes_sent", sent);
        element.add("total_mbytes_sent", sent / (1024 * 1024));
        element.add("user_agent", headerOr(headers, "user-agent"));
    }
    element.add("content-type", headerOr(headers, "content-type"));
    return element;
}

void sendStatusXML(Exchange& exchange, const ptree& tree) {
    std::ostringstream out;
    // Indents by 4 spaces. The encoding name goes into the XML declaration only and converts
    // nothing, so the strings in the tree must already be UTF-8.
    boost::property_tree::write_xml(out, tree, boost::property_tree::xml_writer_make_settings<std::string>(' ', 4, "utf-8"));
    exchange.reply(Reply::ok(out.str(), CONTENT_TYPE_XML));
}

} // namespace

void handleIcecastStatusJSONPage(Exchange& exchange, RouteServices& services) {
    const std::string body = buildIcestatsJSON(services.answeringServer(), services.listeners(), services.sources());
    exchange.reply(Reply::ok(body, CONTENT_TYPE_JSON));
}

// Renders a template over an object whose "streams" array holds one entry for each configured,
// visible source. Rendering fills body first and the reply comes last, so a failure halfway sends
// an error and no partial page.
void handleIcecastStatusXMLPage(Exchange& exchange, RouteServices& services) {
    using tavl::tmpl::json;
    const ServerConfig& config = services.config();
    const AnsweringServer answering = services.answeringServer();
    json streams = json::array();
    services.sources().forEachSource([&](const std::string& mountName,
                                         const std::shared_ptr<HTTPSourceSession>& source) {
        if (!source) {
            return;
        }
        const auto mountConfig = config.findMountConfig(mountName);
        // The null test must come first, since the second half dereferences the configuration.
        // Mounts that have no configuration are left out just like hidden ones.
        if (!mountConfig || mountConfig->hidden) {
            return;
        }
        streams.push_back(buildIcecastSourceJSON(source, services.listeners(), answering));
    });
    json data = json::object();
    data["streams"] = std::move(streams);

    // The path the page is read from, named in the log line when it fails.
    const std::string templateFile = (boost::filesystem::path(config.templatesFolder()) / "icecast-status.html").string();
    std::string body;
    try {
        // The environment is local to the request, so its callbacks are registered each time,
        // ahead of the render that calls them.
        tavl::tmpl::Environment environment;
        environment.add_callback("html_encode", 1, [](tavl::tmpl::Arguments& args) -> json {
            return htmlEncode(args.at(0)->get<std::string>());
        });
        environment.add_callback("is_web_url", 1, [](tavl::tmpl::Arguments& args) -> json {
            // The type is tested before the string is taken, so a value that isn't a string yields
            // false and doesn't reach get.
            return args.at(0)->is_string() && isWebUrl(args.at(0)->get<std::string>());
        });
        body = environment.render_file(templateFile, data);
    } catch (const tavl::tmpl::InjaError& e) {
        // A file error is logged with the path, which tells the operator which file to look at.
        if (e.type == "file_error") {
            LOG(spdlog::level::err, "Error rendering icecast-status.html template: cannot read {}", templateFile);
        } else if (e.location.line != 0) {
            LOG(spdlog::level::err, "Error rendering icecast-status.html template: {} (Line {}, column {}) in {}",
                e.message, e.location.line, e.location.column, templateFile);
        } else {
            LOG(spdlog::level::err, "Error rendering icecast-status.html template: {} in {}", e.what(), templateFile);
        }
        exchange.reply(Reply::internalServerError());
        return;
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "Error rendering icecast-status.html template: {} in {}", e.what(), templateFile);
        exchange.reply(Reply::internalServerError());
        return;
    }
    exchange.reply(Reply::ok(body, CONTENT_TYPE_XML));
}

// Lists the clients of the mount named in the query. A missing "mount" parameter is answered with
// 404 before any access question, because that question itself needs the mount.
void handleIcecastListClients(Exchange& exchange, RouteServices& services) {
    // Has to run before queryParams is read below.
    parseQueryString(exchange.currentRequest());
    const auto& params = exchange.currentRequest().queryParams;
    const auto it = params.find("mount");
    if (it == params.end()) {
        exchange.reply(Reply::notFound());
        return;
    }
    const std::string listMount = it->second;
    // The continuation may outlive this call, so it holds a share of the exchange and its own copy
    // of the mount name. The services are held by plain pointer and must outlive it.
    auto self = exchange.share();
    auto* routeServices = &services;
    decideThen(exchange, AuthQuestion::source(listMount, RefusalForm::AdminChallenge),
        exchange.guard([self, routeServices, listMount] {
            ptree tree;
            routeServices->listeners().writeListClients(listMount, tree);
            sendStatusXML(*self, tree);
        }));
}

void handleIcecastListMounts(Exchange& exchange, RouteServices& services) {
    auto self = exchange.share();
    auto* routeServices = &services;
    decideThen(exchange, AuthQuestion::admin(),
        exchange.guard([self, routeServices] {
            ptree tree;
            auto& registry = routeServices->listeners();
            routeServices->sources().forEachSource(
                [&](const std::string& mountName, const std::shared_ptr<HTTPSourceSession>& source) {
                    if (!source) {
                        return;
                    }
                    const auto headers = source->getRequestHeaders();
                    ptree element;
                    element.put("<xmlattr>.mount", mountName);
                    element.add("listeners", registry.getListenerCount(mountName));
                    element.add("connected", secondsSince(source->startTime));
                    // The entry is left out when the source sent no content type, where the stats
                    // document writes one regardless.
                    if (const auto type = headers.find("content-type"); type != headers.end()) {
                        element.add("content-type", type->second);
                    }
                    // The path creates the icestats parent on first use and then appends another
                    // source child for each mount.
                    tree.add_child("icestats.source", element);
                });
            sendStatusXML(*self, tree);
        }));
}

// Combines the per-source elements with server-wide totals. A property tree keeps insertion order,
// so the source elements precede the totals in the output.
void handleIcecastStats(Exchange& exchange, RouteServices& services) {
    auto self = exchange.share();
    auto* routeServices = &services;
    decideThen(exchange, AuthQuestion::admin(),
        exchange.guard([self, routeServices] {
            auto& registry = routeServices->listeners();
            ptree icestats;
            std::size_t sourceCount = 0;
            routeServices->sources().forEachSource(
                [&](const std::string& mountName, const std::shared_ptr<HTTPSourceSession>& source) {
                    if (!source) {
                        return;
                    }
                    // Counted in the same walk that adds the elements, so the reported number of
                    // sources matches the elements in the document.
                    ++sourceCount;
                    icestats.add_child("source", statsSourceElement(mountName, source,
                                                                    registry.getListenerCount(mountName),
                                                                    *routeServices));
                });

            // Taken after the walk, so it can differ from the sum of the per-source counts when
            // listeners come or go meanwhile.
            const std::size_t listeners = registry.getTotalListenerCount();
            const ServerConfig& config = routeServices->config();
            const auto start = routeServices->answeringServer().startTime;
            icestats.add("admin", "");
            icestats.add("banned_IPs", 0);
            icestats.add("client_connections", listeners);
            icestats.add("clients", listeners);
            icestats.add("connections", 0);
            icestats.add("file_connections", 0);
            icestats.add("host", config.hostname);
            icestats.add("listener_connections", 0);
            icestats.add("listeners", listeners);
            icestats.add("location", "Earth");
            icestats.add("outgoing_kbitrate", 0);
            icestats.add("server_id", "TAVL");
            icestats.add("server_start", localTime(start, LocalTimeForm::RFC822));
            icestats.add("server_start_iso8601", localTime(start, LocalTimeForm::ISO8601));
            icestats.add("source_client_connections", 0);
            icestats.add("source_relay_connections", 0);
            icestats.add("source_total_connections", sourceCount);
            icestats.add("sources", sourceCount);
            icestats.add("stats", 0);
            icestats.add("stats_connections", 0);
            icestats.add("stream_kbytes_read", 0);
            icestats.add("stream_kbytes_sent", 0);

            ptree tree;
            // The writer outputs the children of the tree it is given, so this outer tree is what
            // makes icestats the single root element.
            tree.add_child("icestats", icestats);
            sendStatusXML(*self, tree);
        }));
}
