// Ad breaks from an ads document: each advert fetched through the advert cache, read into memory, and
// the ready break handed to the mount's listeners and its source session.

#include "ads/AdInserter.h"

#include "AsyncFile.h"
#include "JSONInput.h"
#include "ServerConfig.h"
#include "ads/AdManager.h"
#include "ads/MidrollAd.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "logger.h"
#include "stream/HTTPSourceSession.h"
#include "stream/SourceMetadata.h"
#include "stream/SourceObserver.h"

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

// Turns an ads document into a break that is delivered whole or not at all. parseAdsDocument
// checks the text, startAdPod makes one AdInserter per advert, and each inserter gets its file
// through the advert cache, reads it into memory and puts a MidrollAd into its slot of the shared
// AdPod. Whichever inserter fills the last slot hands all the adverts over in document order. A
// failed fetch or read leaves its slot empty, which holds back the entire break. Source sessions
// enter through AdBreakStarter, registered during static initialisation.
MidrollAd::MidrollAd(std::shared_ptr<std::string> audioIn, uint32_t durationIn, int32_t offsetIn, std::string titleIn)
    : audio(std::move(audioIn)),
      durationMs(durationIn),
      offsetMs(offsetIn),
      title(std::move(titleIn)),
      metadata(std::make_shared<SourceMetadataMap>()) {
    (*metadata)["title"] = title;
}

namespace {

// "duration_msec": an integer, a number with a fraction (truncated toward zero) or a boolean; never negative.
uint64_t readDuration(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    // Tested before the signed case because is_number_integer is also true for unsigned values,
    // and one above the int64_t range would come out wrong through get<int64_t>.
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto number = value.get<int64_t>();
        if (number < 0) {
            throw std::invalid_argument("duration_msec is negative");
        }
        return static_cast<uint64_t>(number);
    }
    if (value.is_number_float()) {
        // Truncation comes before the sign test, so 1500.9 gives 1500 and -0.5 gives 0 instead of
        // an error.
        const double number = std::trunc(value.get<double>());
        if (number < 0) {
            throw std::invalid_argument("duration_msec is negative");
        }
        // The bound is 2 to the power 64, the first double that no longer fits; converting it or
        // anything larger to uint64_t would be undefined.
        if (!(number < 18446744073709551616.0)) {
            throw std::invalid_argument("duration_msec is out of range");
        }
        return static_cast<uint64_t>(number);
    }
    throw std::invalid_argument("duration_msec is not a number");
}

// The url and duration_msec members are required, as at() throws when one is missing. The title
// may be left out, but one that is present and not a string, null included, throws as well.
// parseAdsDocument catches all of these.
AdEntry readAdvert(const nlohmann::json& element, const std::string& defaultTitle) {
    if (!element.is_object()) {
        throw std::invalid_argument("an advert is not an object");
    }
    AdEntry entry;
    entry.url = element.at("url").get<std::string>();
    entry.durationMs = readDuration(element.at("duration_msec"));
    const auto title = element.find("title");
    entry.title = title != element.end() ? title->get<std::string>() : defaultTitle;
    return entry;
}

} // namespace

// One bad advert refuses the whole document: every failure inside throws, and the handler at the
// end turns it into an empty result, with the reason in why if the caller passed one. A document
// without adverts is not a failure; it gives an empty list and a total of 0.
std::optional<AdsDocument> parseAdsDocument(const std::string& json, const std::string& mount, std::string* why) {
    try {
        // Deeper than the nesting bound: refused unparsed, with jsonTooDeepText as the reason.
        nlohmann::json document = parseOutsideJSON(json);
        // The JSON text null counts as an empty object, so it yields no adverts.
        if (document.is_null()) {
            document = nlohmann::json::object();
        }
        if (!document.is_object()) {
            throw std::invalid_argument("the document is not an object");
        }
        const auto member = document.find("ads");
        // Read in place: a copy of the member would be a second walk of all of it.
        static const nlohmann::json none;
        const nlohmann::json& ads = member != document.end() ? *member : none;
        const std::string defaultTitle = getConfig()->defaultMidrollTitle;
        AdsDocument out;
        auto add = [&](const nlohmann::json& element) {
            AdEntry entry = readAdvert(element, defaultTitle);
            out.totalMs += entry.durationMs;
            // Unsigned addition wraps, so a sum smaller than what was just added shows an
            // overflow: 18446744073709551615 plus 2 gives 1.
            if (out.totalMs < entry.durationMs) {
                throw std::invalid_argument("duration_msec total is out of range");
            }
            out.ads.push_back(std::move(entry));
        };
        if (ads.is_array() || ads.is_object()) {
            // Checked before any element is read, so an overlong list costs no per-advert work.
            if (ads.size() > maxAdvertsPerDocument) {
                throw std::invalid_argument(tooManyAdvertsText);
            }
            // An object of adverts is read in the order of its keys.
            for (const auto& element : ads) {
                add(element);
            }
        } else if (!ads.is_null()) {
            // Any other value, such as a string or a number, goes to readAdvert, which refuses it
            // as not an object; only a missing or null member means no adverts.
            add(ads);
        }
        return out;
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}: Midroll response parse error. {}", mount, escapeLogText(e.what()));
        if (why != nullptr) {
            *why = e.what();
        }
        return std::nullopt;
    }
}

// ---- AdInserter

AdInserter::AdInserter(boost::asio::io_context& ioContextIn, boost::asio::io_context::strand& strandIn,
                       std::shared_ptr<boost::asio::ssl::context> sslContextIn, ListenerRegistry* listenersIn,
                       AdManager* advertsIn)
    : ioContext(ioContextIn), strand(strandIn), sslContext(std::move(sslContextIn)), listeners(listenersIn),
      adverts(advertsIn) {}

// Fetches one advert, reads its file and fills slot index of the pod. The caller may drop its
// pointer right after this call: the callbacks hold self, pod and source until the last step has
// run. The inserter must be owned by a shared_ptr, or shared_from_this throws.
void AdInserter::prepareAdForMount(const std::string& mount, const std::string& url, uint32_t durationMsec,
                                   uint32_t offsetMsec, uint32_t index, const std::string& title,
                                   std::shared_ptr<HTTPSourceSession> source, std::shared_ptr<AdPod> pod) {
    auto self = shared_from_this();
    requestAdvert(
        adverts, ioContext, strand, sslContext, url,
        [self, mount, url, durationMsec, offsetMsec, index, title, source, pod](const std::string& path) {
            // An empty path: the cache could not fetch the advert (it logged why).
            if (path.empty()) {
                LOG(spdlog::level::err, "{}: Failed to fetch advert {}, aborting ad insertion", mount, escapeLogText(url));
                return;
            }
            // The cache may answer on another worker's thread; the read is started on this inserter's strand.
            boost::asio::post(self->strand, [self, path, mount, durationMsec, offsetMsec, index, title, source, pod] {
                self->readEntireAdFileIntoMemory(
                    path, [self, mount, durationMsec, offsetMsec, index, title, source,
                           pod](std::shared_ptr<std::string> audio) {
                        auto ad = std::make_shared<MidrollAd>(std::move(audio), durationMsec,
                                                              static_cast<int32_t>(offsetMsec), title);
                        // fillSlot takes no lock on the pod. It depends on the pod's inserters
                        // sharing one strand, so that two adverts finishing together do not fill
                        // slots at the same time.
                        fillSlot(pod, index, std::move(ad), self->listeners, mount, source);
                    });
            });
        });
}

// Calls onDone only after a complete read. On every failure it returns without calling it, so the
// caller's slot stays empty.
void AdInserter::readEntireAdFileIntoMemory(const std::string& path,
                                            std::function<void(std::shared_ptr<std::string>)> onDone) {
    boost::system::error_code error;
    if (path.empty()) {
        LOG(spdlog::level::err, "Failed to read {}, aborting ad insertion", path);
        return;
    }
    const auto size = boost::filesystem::file_size(path, error);
    if (error) {
        LOG(spdlog::level::err, "Failed to read {}, aborting ad insertion", path);
        return;
    }
    // Serves as the read buffer first and is replaced by the finished audio at the end. As a
    // member it lives as long as the inserter, which the read handler keeps alive.
    fileData = std::make_shared<std::string>();
    fileData->reserve(4096);
    auto file = std::make_shared<tavl::async_stream_file>();
    file->descriptor = openAsyncFile(path, 0, ioContext);
    if (!file->descriptor) {
        return;
    }
    // Sized from the file up front, so that appending the chunks need not reallocate.
    file->content.reserve(static_cast<std::size_t>(size));
    auto self = shared_from_this();
    asyncReadFile(file, strand, *fileData,
                  [self, file, onDone = std::move(onDone)](const boost::system::error_code& readError, std::size_t) {
                      // End of file is the successful outcome here; any other result means the
                      // content is incomplete and is dropped.
                      if (readError != boost::asio::error::eof) {
                          return;
                      }
                      // Moves the bytes instead of copying them; the inserter and the advert then
                      // share the same string.
                      self->fileData = std::make_shared<std::string>(std::move(file->content));
                      onDone(self->fileData);
                  });
}

void AdInserter::fillSlot(const std::shared_ptr<AdPod>& pod, uint32_t index, std::shared_ptr<MidrollAd> ad,
                          ListenerRegistry* listeners, const std::string& mount,
                          const std::shared_ptr<HTTPSourceSession>& source) {
    if (index < pod->ads.size()) {
        pod->ads[index] = std::move(ad);
    } else {
        LOG(spdlog::level::err, "AdPod too small for ad idx.");
    }
    // Adverts may finish in any order, so each call looks for gaps and only the one that closes
    // the last gap goes on. With three adverts, the first two calls return here.
    for (const auto& slot : pod->ads) {
        if (!slot) {
            return;
        }
    }
    // Walks the slots in index order, so listeners and source get the adverts in the document's
    // order, not in the order the downloads ended.
    for (const auto& slot : pod->ads) {
        if (listeners != nullptr) {
            listeners->insertAdForMount(mount, slot);
        }
        if (source) {
            source->addMidrollAd(slot);
        }
    }
}

// ---- The document

void startAdPod(const AdsDocument& document, boost::asio::io_context::strand& strand, ListenerRegistry* listeners,
                const std::shared_ptr<boost::asio::ssl::context>& sslContext, AdManager* adverts,
                const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source) {
    auto pod = std::make_shared<AdPod>();
    // All slots must exist, empty, before the first inserter starts: their number tells fillSlot
    // when the break is complete.
    pod->ads.resize(document.ads.size());
    // Narrowed to 32 bits, as are the durations and offsets below; insertAdPodFromJSON checks the
    // total against longestAdBreakMs before it calls this.
    pod->totalMsec = static_cast<uint32_t>(document.totalMs);
    uint64_t offset = 0;
    uint32_t index = 0;
    for (const auto& entry : document.ads) {
        auto inserter = std::make_shared<AdInserter>(strand.context(), strand, sslContext, listeners, adverts);
        inserter->prepareAdForMount(mount, entry.url, static_cast<uint32_t>(entry.durationMs),
                                    static_cast<uint32_t>(offset), index, entry.title, source, pod);
        // Each advert starts where the ones before it end: durations of 15000 and 30000 give
        // offsets 0 and 15000.
        offset += entry.durationMs;
        ++index;
    }
}

// Returns before any advert has been fetched, so a total in the valid range says that the break
// was started, not that it will be delivered.
uint64_t insertAdPodFromJSON(const std::string& json, boost::asio::io_context::strand& strand,
                             ListenerRegistry* listeners, const std::shared_ptr<boost::asio::ssl::context>& sslContext,
                             AdManager* adverts, const std::string& mount,
                             const std::shared_ptr<HTTPSourceSession>& source) {
    const auto document = parseAdsDocument(json, mount);
    if (!document) {
        return 0;
    }
    // A break that would be refused is never handed to any listener.
    if (document->totalMs >= shortestAdBreakMs && document->totalMs <= longestAdBreakMs) {
        startAdPod(*document, strand, listeners, sslContext, adverts, mount, source);
    }
    // A total out of range is returned too, so that the caller can tell it from a refused
    // document, which gives 0, and log it.
    return document->totalMs;
}

namespace {

// Starts the ad breaks that sources' mid-roll webhooks answered.
class AdBreakStarter : public SourceObserver {
  public:
    uint64_t midrollAnswered(const std::shared_ptr<HTTPSourceSession>& source,
                             const std::string& adsDocument) override {
        // A source without a server still gets its document parsed, with null passed for the
        // registry, the TLS context and the advert cache.
        HTTPStreamingServer* server = source->server;
        ListenerRegistry* registry = server != nullptr ? server->listenerRegistry : nullptr;
        const std::shared_ptr<boost::asio::ssl::context> tls =
            server != nullptr ? server->clientTLSContext : nullptr;
        AdManager* adverts = server != nullptr ? server->adverts() : nullptr;
        const uint64_t total =
            insertAdPodFromJSON(adsDocument, *source->strand, registry, tls, adverts, source->mountName, source);
        if (total < shortestAdBreakMs || total > longestAdBreakMs) {
            if (total != 0) {
                LOG(spdlog::level::info, "{}: Midroll webhook ad break duration ({} msec) out of valid range.",
                    source->mountName, total);
            }
            // Zero tells the source that no break was started, whether the document was refused,
            // empty or out of range.
            return 0;
        }
        return total;
    }
};

AdBreakStarter& adBreakStarter() {
    // Built on the first call, so it exists when the initialiser below asks for it, whatever the
    // order in which other files' globals are set up.
    static AdBreakStarter starter;
    return starter;
}

// Sources reach the ad breaks from the start, before anything else asks for them.
const bool adBreaksObserveSources = [] {
    // Runs as part of initialising the constant, whose value serves only to give this call a place
    // before main.
    SourceObserver::setCurrent(&adBreakStarter());
    return true;
}();

} // namespace
