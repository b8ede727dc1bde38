// The review of a configuration file's elements against what the loader reads: elements it passes
// over, second copies of elements it reads once, attributes and webhook options it does not read.

#include "ConfigReview.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace tavl::config {

namespace {

// How the loader takes an element among siblings of the same name.
enum class Occurs {
    // First is counted among the children of one parent element, not over the whole file: two
    // <listen-socket> elements may each have their own <port>, while a second <port> inside one of
    // them draws a warning.
    First,        // the first one only
    Each,         // every one
    FirstInFirst, // the first one, and only inside the first of its parent's name
};

// One row of the table of elements the loader reads. Review::children() looks a row up by path and
// takes from it how repeats are judged, which attributes pass without a warning, and the key under
// which the element's own children are looked up.
struct ReadElement {
    // The names from below the root element down, joined by slashes, with "*" where any name fits.
    // It equals the row's key in the map.
    std::string path;
    Occurs occurs;
    // The attributes the loader reads on this element. Any other attribute found there gets a
    // warning, so an empty set means that every attribute is reported.
    std::set<std::string> attributes;
};

// Every element the loader reads, "*" standing for any name.
const std::map<std::string, ReadElement>& readElements() {
    // Built once, on the first call, and constant afterwards, so the reference handed out stays
    // valid and iterators into the map are never invalidated.
    static const std::map<std::string, ReadElement> table = [] {
        std::map<std::string, ReadElement> rows;
        const auto add = [&rows](const std::string& path, Occurs occurs = Occurs::First,
                                 std::set<std::string> attributes = {}) {
            rows[path] = ReadElement{path, occurs, std::move(attributes)};
        };
        // These are read once per parent and have no attributes. A parent needs a row of its own
        // beside those of its children: without "limits", the walk would report <limits> as
        // unknown and never reach "limits/clients".
        for (const char* path :
             {"hostname", "base-url", "real-ip-header", "default-midroll-title", "stream-origin-discovery-url",
              "config-version", "preroll", "inline-extended-metadata", "emulation", "emulation/icecast-status-page",
              "limits", "limits/clients", "limits/workers", "limits/max-http-header-size", "authentication",
              "authentication/source-password", "authentication/admin-password", "authentication/health-password",
              "logging", "logging/accesslog", "logging/errorlog", "logging/playlistlog", "logging/access",
              "logging/access/filename", "logging/access/maxsize", "logging/access/maxlogs", "logging/error",
              "logging/error/filename", "logging/error/maxsize", "logging/error/maxlogs", "logging/playlist",
              "logging/playlist/filename", "logging/playlist/maxsize", "logging/playlist/maxlogs", "hls",
              "hls/enabled", "hls/segment-size", "hls/max-segments-in-playlist", "hls/relative-paths",
              "health-checker", "health-checker/rr-health-url", "health-checker/rr-health-password",
              "health-checker/bandwidth-limit-mbps", "health-checker/nic", "health-checker/success-threshold",
              "health-checker/failure-threshold", "redis", "redis/hostname", "redis/port", "redis/auth-password",
              "http-proxy", "http-proxy/host", "http-proxy/port", "http-proxy/username", "http-proxy/password",
              "http-proxy/no-proxy", "security", "security/chroot", "security/changeowner",
              "security/changeowner/user", "security/changeowner/group"}) {
            add(path);
        }
        // Every <paths> element is entered, since each may hold aliases. The single values below
        // count only in the first <paths>, so a <webroot> in a second one is reported even if the
        // first has none.
        add("paths", Occurs::Each);
        for (const char* name : {"logdir", "webroot", "adcache", "proxycache", "ssl-certificate", "ssl_certificate",
                                 "tls-certificate", "ssl-private-key", "ssl-dhparams", "ssl-allowed-ciphers"}) {
            add(std::string("paths/") + name, Occurs::FirstInFirst);
        }
        add("paths/alias", Occurs::Each, {"source", "dest", "destination"});

        // Repeated as a whole, while each value inside is read once per socket.
        add("listen-socket", Occurs::Each);
        for (const char* name : {"port", "bind-address", "tls", "ssl"}) {
            add(std::string("listen-socket/") + name);
        }
        add("vhosts", Occurs::Each);
        add("vhosts/*", Occurs::Each);
        for (const char* name : {"hostname", "ssl-certificate", "ssl-private-key"}) {
            add(std::string("vhosts/*/") + name);
        }

        add("mount", Occurs::Each, {"type"});
        // The names are put under "mount/", so "hls/enabled" becomes "mount/hls/enabled", a row
        // separate from the top-level "hls/enabled". Each is read once per mount.
        for (const char* name :
             {"mount-name", "username", "password", "max-listeners", "max-listener-duration", "hidden",
              "health-password", "fallback-mount", "fallback-override", "fallback-enabled", "type", "bitrate",
              "channels", "samplerate", "hls", "hls/enabled", "hls/segment-size", "hls/max-segments-in-playlist",
              "preroll", "postroll", "midroll-webhook", "preroll-holdoff", "pool"}) {
            add(std::string("mount/") + name);
        }
        add("mount/authentication", Occurs::First, {"type"});
        // The options of a mount's authentication, whatever their element is called. This exact
        // path is compared again in Review::children(), which then checks the option's name
        // attribute; a change here must be made there too.
        add("mount/authentication/*", Occurs::Each, {"name", "value"});

        add("relay", Occurs::Each);
        for (const char* name : {"local-mount", "url", "server", "port", "mount", "enabled", "on-demand", "auto-stop",
                                 "hls-relay", "master", "master/server", "master/port", "master/mount",
                                 "master/enabled", "master/on-demand"}) {
            add(std::string("relay/") + name);
        }

        // The header sets, at every level that has one.
        const std::pair<const char*, Occurs> headerSets[] = {{"custom-headers", Occurs::Each},
                                                            {"custom-request-headers", Occurs::Each},
                                                            {"listen-socket/custom-headers", Occurs::First},
                                                            {"vhosts/*/custom-headers", Occurs::First},
                                                            {"mount/custom-headers", Occurs::First}};
        // Each set yields six rows: the set itself, its add-header, its cors and the three
        // elements inside cors. A header element added here is therefore accepted at all five
        // levels at once.
        for (const auto& [set, occurs] : headerSets) {
            const std::string prefix = set;
            add(prefix, occurs);
            add(prefix + "/add-header", Occurs::Each, {"name", "value"});
            add(prefix + "/cors", Occurs::Each);
            add(prefix + "/cors/allow-origin", Occurs::Each);
            add(prefix + "/cors/allowed-origin", Occurs::Each);
            // Read only in the first <cors> of its set. "First" is judged within the direct
            // parent, so the first <cors> of a second top-level <custom-headers> still counts.
            add(prefix + "/cors/expose-headers", Occurs::FirstInFirst);
        }
        return rows;
    }();
    return table;
}

// The options of <mount><authentication> the loader reads.
const std::set<std::string> readOptions = {"auth_header", "stream_auth", "listener_add",
                                           "listener_remove", "headers", "header_prefix"};

// Page named by the warnings that have no advice row of their own. It is a plain pointer, so it
// can be joined with + only after a std::string; the warnings get one from lineOf(), which starts
// each of them.
const char* const REFERENCE = "configuration.md";

// Gives the prefix of a warning, for example "icecast.xml(12): ".
std::string lineOf(const std::string& file, long line) { return file + "(" + std::to_string(line) + "): "; }

// Returns an empty string both for a missing attribute and for one with an empty value; callers
// cannot tell the two apart.
std::string attributeOf(xmlNodePtr node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) {
        return {};
    }
    // xmlGetProp() hands over an allocated copy, so the text is taken into a string before that
    // copy is freed.
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

// Needs a node that has a name, which is why callers test for null and for XML_ELEMENT_NODE first.
// libxml2 keeps a namespace prefix apart from this name.
std::string nameOf(xmlNodePtr node) { return reinterpret_cast<const char*>(node->name); }

// Walks the parsed tree against the tables and gathers one text per finding. children() starts at
// the root and calls itself for each element that has a row; statusDocuments() is a separate check
// of the root. Both append to warnings, which the caller takes at the end.
class Review {
public:
    explicit Review(std::string fileName) : file(std::move(fileName)) {}

    // The children of an element the loader reads: its schema path (with "*" for any name) and its path.
    void children(xmlNodePtr parent, const std::string& parentKey, const std::string& parentPath,
                  bool parentIsFirst) {
        // Line of the first child of each name. It is local to this call, so counting starts
        // afresh in every parent element.
        std::map<std::string, long> firstLine;
        for (xmlNodePtr node = parent->children; node != nullptr; node = node->next) {
            if (node->type != XML_ELEMENT_NODE) {
                continue;
            }
            const std::string name = nameOf(node);
            const long line = xmlGetLineNo(node);
            // emplace() inserts nothing when the name is already there, so the result tells a
            // first copy from a later one, and the map keeps the line of the first for the warning
            // below.
            const bool first = firstLine.emplace(name, line).second;
            // Two paths run side by side: exact is the key for the tables and may hold "*" from a
            // parent, while shown has the names as written in the file and goes into the warnings.
            const std::string exact = parentKey.empty() ? name : parentKey + "/" + name;
            const std::string shown = parentPath.empty() ? name : parentPath + "/" + name;
            const auto& read = readElements();
            auto it = read.find(exact);
            if (it == read.end()) {
                it = read.find(parentKey.empty() ? std::string("*") : parentKey + "/*");
            }
            if (it == read.end()) {
                // The walk does not go into an element without a row, so a whole unknown block
                // gives one warning and not one for each element inside it.
                unread(exact, shown, line);
                continue;
            }
            const ReadElement& element = it->second;
            if (!first && element.occurs != Occurs::Each) {
                warnings.push_back(lineOf(file, line) + displayPath(shown) + " is not read: only the first <" + name +
                                   "> here is (line " + std::to_string(firstLine[name]) +
                                   "); merge the two. See docs/" + REFERENCE + ".");
                continue;
            }
            // Reached only by the first copy within its parent, so this concerns the parent: it is
            // itself a repeat, such as a second <paths>. The advice is then to move the element,
            // as there may be nothing to merge it with.
            if (element.occurs == Occurs::FirstInFirst && !parentIsFirst) {
                warnings.push_back(lineOf(file, line) + displayPath(shown) + " is not read: only the first <" +
                                   nameOf(parent) + "> element's <" + name + "> is; move it there. See docs/" +
                                   REFERENCE + ".");
                continue;
            }
            attributes(node, element, shown);
            // Compared with the row's path and not with the name in the file, so it holds for an
            // option element of any name.
            if (element.path == "mount/authentication/*") {
                option(node, line);
            }
            // Passes the row's path as the key, so that wildcards carry on downwards, and this
            // element's own first as the children's parentIsFirst. Elements with no rows below
            // them are entered as well, which is how a stray child of <hostname> gets reported.
            // The depth is bounded by the table, since the walk stops where no row matches.
            children(node, element.path, shown, first);
        }
    }

    // Reports that the status pages are off when the setting is absent. Only its presence counts:
    // a value of 0 is a decision and silences the warning just as 1 does.
    void statusDocuments(xmlNodePtr root) {
        for (xmlNodePtr node = root->children; node != nullptr; node = node->next) {
            if (node->type == XML_ELEMENT_NODE && nameOf(node) == "emulation") {
                for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
                    if (child->type == XML_ELEMENT_NODE && nameOf(child) == "icecast-status-page") {
                        return;
                    }
                }
                // Only the first <emulation> is looked at, in line with its row in the table. A
                // setting found only in a second one leaves the warning in place.
                break;
            }
        }
        // There is no element to point at, so the line given is that of the root.
        warnings.push_back(lineOf(file, xmlGetLineNo(root)) +
                           "the status documents (/status-json.xsl, /status.xsl, /admin/stats, /admin/listmounts, "
                           "/admin/listclients) are off and answer 404: set "
                           "<emulation><icecast-status-page>1</icecast-status-page></emulation> to serve them "
                           "(0 keeps them off without this line). See docs/status-and-monitoring.md.");
    }

    // In the order found: an element's attributes come before its children, and siblings follow
    // the file. Public because reviewConfigFile() moves it out once the walk is over.
    std::vector<std::string> warnings;

private:
    void unread(const std::string& key, const std::string& shown, long line) {
        for (const UnreadElement& row : unreadElements()) {
            if (key == row.path) {
                warnings.push_back(lineOf(file, line) + displayPath(shown) + " is not read: " + row.instead +
                                   ". See docs/" + row.page + ".");
                return;
            }
        }
        warnings.push_back(lineOf(file, line) + displayPath(shown) +
                           " is not an element this server reads; check its name and place in docs/" + REFERENCE +
                           ".");
    }

    // Checks every attribute of one element against its row. Namespace declarations are not in
    // this list, since libxml2 keeps them apart from the properties.
    void attributes(xmlNodePtr node, const ReadElement& element, const std::string& shown) {
        for (xmlAttrPtr attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
            const std::string name = reinterpret_cast<const char*>(attribute->name);
            if (element.attributes.count(name) != 0) {
                continue;
            }
            const long line = xmlGetLineNo(node);
            // The "@" form is how the advice table names an attribute, as in "paths/alias@port".
            // "@" cannot occur in an XML name, so such a key never collides with an element's
            // path.
            const std::string key = element.path + "@" + name;
            bool known = false;
            for (const UnreadElement& row : unreadElements()) {
                if (key == row.path) {
                    warnings.push_back(lineOf(file, line) + displayPath(shown + "@" + name) + " is not read: " + row.instead +
                                       ". See docs/" + row.page + ".");
                    // Remembered in a flag because the break leaves only the search; returning
                    // here, as unread() does, would drop the element's remaining attributes.
                    known = true;
                    break;
                }
            }
            if (!known) {
                warnings.push_back(lineOf(file, line) + displayPath(shown + "@" + name) +
                                   " is not an attribute this server reads; see docs/" + REFERENCE + ".");
            }
        }
    }

    // Judges an option by the value of its name attribute, since the element itself may be called
    // anything. An option with a missing or empty name passes without a warning from here.
    void option(xmlNodePtr node, long line) {
        const std::string name = attributeOf(node, "name");
        if (name.empty() || readOptions.count(name) != 0) {
            return;
        }
        for (const UnreadOption& row : unreadOptions()) {
            if (name == row.name) {
                warnings.push_back(lineOf(file, line) + "<mount><authentication> option \"" + name +
                                   "\" is not read: " + row.instead + ". See docs/" + row.page + ".");
                return;
            }
        }
        warnings.push_back(lineOf(file, line) + "<mount><authentication> option \"" + name +
                           "\" is not an option this server reads; see docs/" + REFERENCE + ".");
    }

    std::string file;
};

} // namespace

// Advice for elements and attributes that are known but not read, searched from the top by exact
// path. It is consulted only after readElements() has no match, so a row for a path listed there
// would never be used. The advice is set between "is not read: " and ". See docs/", so it starts
// in lower case and has no closing full stop. Children of a listed element need no rows, because
// the walk stops at it.
const std::vector<UnreadElement>& unreadElements() {
    static const std::vector<UnreadElement> rows = {
        {"location", "the status documents say \"Earth\"; remove it", "migrating-from-icecast.md"},
        {"admin", "the status documents leave the contact empty; remove it", "migrating-from-icecast.md"},
        {"server-id", "the Server header is fixed", "migrating-from-icecast.md"},
        {"fileserve", "the files under <paths><webroot> are always served", "getting-started.md"},
        {"directory", "no directory (YP) listing is sent; list the stream with the directory yourself",
         "migrating-from-icecast.md"},
        {"http-headers", "write each header as <custom-headers><add-header name=\"...\" value=\"...\"/>",
         "security-and-tls.md"},
        {"master-server", "an edge does not copy a whole master: give it one <relay> with a <url> per mount",
         "relays-and-edges.md"},
        {"master-server-port", "an edge does not copy a whole master: give it one <relay> with a <url> per mount",
         "relays-and-edges.md"},
        {"master-update-interval", "an edge does not copy a whole master: give it one <relay> per mount",
         "relays-and-edges.md"},
        {"master-username", "send them as an Authorization header in <custom-request-headers>, which every relay sends", "relays-and-edges.md"},
        {"master-password", "send them as an Authorization header in <custom-request-headers>, which every relay sends", "relays-and-edges.md"},
        {"relays-on-demand", "set <on-demand> in each <relay>", "relays-and-edges.md"},
        {"limits/sources", "any number of mounts take one encoder each; the mount credentials decide who may send",
         "tuning-and-limits.md"},
        {"limits/threadpool", "set <limits><workers> (worker threads; auto: one per CPU)", "tuning-and-limits.md"},
        {"limits/queue-size", "the ring of each mount has a fixed size", "tuning-and-limits.md"},
        {"limits/burst-on-connect", "a new listener always gets the audio the ring holds back", "tuning-and-limits.md"},
        {"limits/burst-size", "a new listener always gets the audio the ring holds back", "tuning-and-limits.md"},
        {"limits/client-timeout", "the deadlines are fixed", "tuning-and-limits.md"},
        {"limits/header-timeout", "the deadlines are fixed (15 s for a request head)", "tuning-and-limits.md"},
        {"limits/source-timeout", "the deadlines are fixed (15 s without audio from an encoder)",
         "tuning-and-limits.md"},
        {"authentication/admin-user", "the admin user is always \"admin\"", "security-and-tls.md"},
        {"authentication/relay-user", "an edge pulls each mount as a listener, with no relay login",
         "relays-and-edges.md"},
        {"authentication/relay-password", "an edge pulls each mount as a listener, with no relay login",
         "relays-and-edges.md"},
        {"listen-socket/shoutcast-mount",
         "no Shoutcast v1 port: point the encoder at this port with the Icecast protocol (SOURCE or PUT)",
         "encoders-and-players.md"},
        {"listen-socket/shoutcast-compat",
         "no Shoutcast v1 port: point the encoder at this port with the Icecast protocol (SOURCE or PUT)",
         "encoders-and-players.md"},
        {"paths/basedir", "paths are used as written, a relative one from the working directory",
         "getting-started.md"},
        {"paths/adminroot", "the admin pages are built in", "status-and-monitoring.md"},
        {"paths/pidfile", "let the service manager keep the process id (systemd does)", "migrating-from-icecast.md"},
        {"paths/allow-ip", "filter client addresses in the firewall or the reverse proxy", "security-and-tls.md"},
        {"paths/deny-ip", "filter client addresses in the firewall or the reverse proxy", "security-and-tls.md"},
        {"paths/x-forwarded-for", "set <real-ip-header> to the header the proxy sets (X-Forwarded-For)",
         "security-and-tls.md"},
        {"paths/alias@port", "an alias applies on every listen socket", "getting-started.md"},
        {"paths/alias@bind-address", "an alias applies on every listen socket", "getting-started.md"},
        {"logging/loglevel", "the error log's level is fixed (information and above)", "status-and-monitoring.md"},
        {"logging/logsize", "set <logging><error><maxsize> (and <access>, <playlist>)", "status-and-monitoring.md"},
        {"logging/logarchive", "the logs rotate at their <maxsize> and keep <maxlogs> files", "status-and-monitoring.md"},
        {"mount/http-headers", "write each header as <custom-headers><add-header name=\"...\" value=\"...\"/>",
         "security-and-tls.md"},
        {"mount/burst-size", "a new listener always gets the audio the ring holds back", "tuning-and-limits.md"},
        {"mount/queue-size", "the ring of each mount has a fixed size", "tuning-and-limits.md"},
        {"mount/source-timeout", "the deadlines are fixed (15 s without audio from an encoder)", "tuning-and-limits.md"},
        {"mount/fallback-when-full", "above <max-listeners> a listener gets 403; the fallback serves only while the "
                                     "mount has no source",
         "relays-and-edges.md"},
        {"mount/dump-file", "record the stream as a listener (ffmpeg -i URL -c copy FILE)", "migrating-from-icecast.md"},
        {"mount/intro", "play the file as a <preroll>", "adverts-and-manage-api.md"},
        {"mount/charset", "send titles in UTF-8", "metadata-and-automation.md"},
        {"mount/public", "no directory (YP) listing is sent", "migrating-from-icecast.md"},
        {"mount/stream-name", "the stream description comes from the encoder's ice-* headers",
         "encoders-and-players.md"},
        {"mount/stream-description", "the stream description comes from the encoder's ice-* headers",
         "encoders-and-players.md"},
        {"mount/stream-url", "the stream description comes from the encoder's ice-* headers",
         "encoders-and-players.md"},
        {"mount/genre", "the stream description comes from the encoder's ice-* headers", "encoders-and-players.md"},
        {"mount/subtype", "the stream description comes from the encoder's ice-* headers", "encoders-and-players.md"},
        {"mount/on-connect", "no script is run: use the stream_auth webhook of <authentication type=\"url\">",
         "security-and-tls.md"},
        {"mount/on-disconnect", "no script is run: watch the access log, which has a line per encoder",
         "security-and-tls.md"},
        {"relay/username", "send them as an Authorization header in <custom-request-headers>, which every relay sends", "relays-and-edges.md"},
        {"relay/password", "send them as an Authorization header in <custom-request-headers>, which every relay sends", "relays-and-edges.md"},
        {"relay/relay-shoutcast-metadata", "the relay always asks its upstream for ICY metadata",
         "relays-and-edges.md"},
    };
    return rows;
}

// Advice for authentication options, keyed by the exact, case-sensitive value of the name
// attribute. A name that is also in readOptions never gets this far.
const std::vector<UnreadOption>& unreadOptions() {
    static const std::vector<UnreadOption> rows = {
        {"username", "webhooks are sent without a login; let the webhook's host check a secret path or the "
                     "server's address",
         "security-and-tls.md"},
        {"password", "webhooks are sent without a login; let the webhook's host check a secret path or the "
                     "server's address",
         "security-and-tls.md"},
        {"mount_add", "no request is sent when a mount is added", "security-and-tls.md"},
        {"mount_remove", "no request is sent when a mount is removed", "security-and-tls.md"},
        {"stream_start", "use stream_auth, asked when an encoder connects", "security-and-tls.md"},
        {"stream_end", "no request is sent when an encoder leaves; the access log has its line",
         "security-and-tls.md"},
        {"timelimit_header", "set <max-listener-duration> on the mount", "security-and-tls.md"},
    };
    return rows;
}

// Turns a table-style path into the form shown to the user: "limits/clients" becomes
// "<limits><clients>", and "paths/alias@port" becomes "<paths><alias port>".
std::string displayPath(const std::string& path) {
    const std::size_t at = path.find('@');
    // Without an "@", at is npos and substr() takes the whole path.
    const std::string elements = path.substr(0, at);
    std::string shown;
    std::size_t start = 0;
    while (start <= elements.size()) {
        // The last name has no slash after it, and find() then returns npos, the largest value,
        // which min() cuts to the length. Without that cut, slash + 1 would wrap to 0 and the loop
        // would start over. For "paths/alias" slash is 5 and then 11, and start goes from 0 to 6
        // to 12, which ends the loop.
        const std::size_t slash = std::min(elements.find('/', start), elements.size());
        shown += "<" + elements.substr(start, slash - start);
        // The attribute belongs to the last element, so it is added only when no slash is left.
        if (slash == elements.size() && at != std::string::npos) {
            shown += " " + path.substr(at + 1);
        }
        shown += ">";
        start = slash + 1;
    }
    return shown;
}

// Parses the file anew and returns the findings as finished texts. An empty result means either
// that there is nothing to report or that the file could not be reviewed.
std::vector<std::string> reviewConfigFile(const std::string& path) {
    // The file has passed the well-formedness check; this read only wants its elements and lines.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES;
    // Freed on every way out. The warnings are strings of their own and hold no pointers into the
    // tree, so they outlive it.
    const std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> document(xmlReadFile(path.c_str(), nullptr, options),
                                                                 xmlFreeDoc);
    if (!document) {
        return {};
    }
    xmlNodePtr root = xmlDocGetRootElement(document.get());
    // The null test must come first, as nameOf() reads through the pointer. Under any other root
    // the table's paths would mean nothing, so nothing is reported.
    if (root == nullptr || nameOf(root) != "icecast") {
        return {};
    }
    Review review(path);
    // The root's own name is left out of the paths, hence the empty strings; the rows start one
    // level below it. The root counts as a first element.
    review.children(root, "", "", true);
    review.statusDocuments(root);
    // A member of a local object is not moved by itself on return, so without std::move the whole
    // list would be copied.
    return std::move(review.warnings);
}

} // namespace tavl::config
