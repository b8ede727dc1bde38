// The process-wide maker of the sources' segmenters.

#include "stream/SourceSegmenter.h"

namespace {

constinit SourceSegmenter::Maker makerInUse{};

} // namespace

SourceSegmenter::Maker SourceSegmenter::maker() { return makerInUse; }

void SourceSegmenter::setMaker(const Maker& maker) { makerInUse = maker; }
