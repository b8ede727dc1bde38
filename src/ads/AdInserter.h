#pragma once

// Ad breaks built from an ads document {"ads": [{"url", "duration_msec", "title"}, ...]}: every advert is
// fetched through the advert cache, read into memory and, once the whole break is ready, handed in
// document order to the mount's listeners and to its source session.

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AdManager;
class HTTPSourceSession;
class ListenerRegistry;
class MidrollAd;

// One advert of a document, as read.
struct AdEntry {
    std::string url;
    uint64_t durationMs = 0;
    std::string title;
};

// The adverts of a document and their total length in milliseconds (summed in 64 bits).
struct AdsDocument {
    std::vector<AdEntry> ads;
    uint64_t totalMs = 0;
};

// The most adverts one document may hold; each is a download and a slot of the break.
constexpr std::size_t maxAdvertsPerDocument = 32;
// The reason given for a document with more adverts.
inline constexpr const char* tooManyAdvertsText = "At most 32 adverts per document";

// Reads the document; nothing (after logging "{mount}: Midroll response parse error. {why}", and with
// the reason in why when given) when it is malformed, not an object, holds more than
// maxAdvertsPerDocument adverts, has a non-object element, misses "url" or "duration_msec", has a member
// of the wrong type or a negative duration. A missing, null or empty "ads" reads as no adverts.
std::optional<AdsDocument> parseAdsDocument(const std::string& json, const std::string& mount,
                                            std::string* why = nullptr);

// The shortest and longest ad break a document may ask for, in milliseconds.
constexpr uint64_t shortestAdBreakMs = 1;
constexpr uint64_t longestAdBreakMs = 600000;

// One break: a slot per advert in document order, filled as the adverts become ready.
struct AdPod {
    std::vector<std::shared_ptr<MidrollAd>> ads;
    uint32_t totalMsec = 0;
};

// Prepares one advert of a break: cache, whole file into memory, slot of the pod. The file reads and the
// hand-over run on the given strand, so the slots of one pod are filled one at a time.
class AdInserter : public std::enable_shared_from_this<AdInserter> {
  public:
    AdInserter(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
               std::shared_ptr<boost::asio::ssl::context> sslContext, ListenerRegistry* listeners,
               AdManager* adverts);

    void prepareAdForMount(const std::string& mount, const std::string& url, uint32_t durationMsec,
                           uint32_t offsetMsec, uint32_t index, const std::string& title,
                           std::shared_ptr<HTTPSourceSession> source, std::shared_ptr<AdPod> pod);
    // Reads the whole file; onDone runs only when all of it has been read.
    void readEntireAdFileIntoMemory(const std::string& path,
                                    std::function<void(std::shared_ptr<std::string>)> onDone);

    // Files the advert into its slot; a complete pod goes to the mount's listeners and source.
    static void fillSlot(const std::shared_ptr<AdPod>& pod, uint32_t index, std::shared_ptr<MidrollAd> ad,
                         ListenerRegistry* listeners, const std::string& mount,
                         const std::shared_ptr<HTTPSourceSession>& source);

  private:
    boost::asio::io_context& ioContext;
    boost::asio::io_context::strand& strand;
    std::shared_ptr<boost::asio::ssl::context> sslContext;
    ListenerRegistry* listeners;
    AdManager* adverts;
    std::shared_ptr<std::string> fileData;
};

// Starts preparing every advert of an already read document, each fetched through the advert cache;
// the pod's total is the document's.
void startAdPod(const AdsDocument& document, boost::asio::io_context::strand& strand, ListenerRegistry* listeners,
                const std::shared_ptr<boost::asio::ssl::context>& sslContext, AdManager* adverts,
                const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source);

// Reads the document and starts its adverts when its total lies between 1 and 600000 ms; returns the
// total, or 0 when the document cannot be read (nothing is started then). A total outside the bounds is
// returned as it is, without starting anything, so the caller can refuse it.
uint64_t insertAdPodFromJSON(const std::string& json, boost::asio::io_context::strand& strand,
                             ListenerRegistry* listeners, const std::shared_ptr<boost::asio::ssl::context>& sslContext,
                             AdManager* adverts, const std::string& mount,
                             const std::shared_ptr<HTTPSourceSession>& source);
