#pragma once

// The events of a source that the layers above act on, behind an interface that keeps includes one-way.

#include <cstdint>
#include <memory>
#include <string>

class HTTPSourceSession;

// What the layers above the sources do on a source's events; a source reaches them through this
// interface only. The ads layer sets the one observer the process uses; null until one is set.
class SourceObserver {
  public:
    virtual ~SourceObserver() = default;

    // The source's mid-roll webhook answered with an ads document. Prepares its adverts for the mount's
    // listeners and returns the break's length in milliseconds, or 0 (nothing started) when the
    // document cannot be read or its total is not a valid break length. Runs on the source's strand.
    virtual uint64_t midrollAnswered(const std::shared_ptr<HTTPSourceSession>& source,
                                     const std::string& adsDocument) = 0;

    // The process's observer; null until one is set.
    static SourceObserver* current();
    static void setCurrent(SourceObserver* observer);
};
