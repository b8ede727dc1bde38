// The send planner: how long the next chunk of a listener's ring audio is, or that a block or nothing
// goes out.

#include "listener/SendPlanner.h"

#include <algorithm>

namespace {

// What may go out before any limit: the bytes in one piece, less the newest ones that stay back unless
// the data wraps (then the piece up to the ring's end goes whole) or a frame end is counted.
int64_t sendableOf(const SendInputs& in) {
    if (in.toFrameEnd >= 0 || in.fromFrameTail) {
        return in.contiguous;
    }
    if (in.holdBack >= in.total) {
        return 0;
    }
    return in.contiguous >= in.total ? in.contiguous - in.holdBack : in.contiguous;
}

} // namespace

SendPlan planSend(const SendInputs& in, int maxBlocks) {
    SendPlan plan;
    plan.tls = in.tls;
    plan.toFrameEnd = in.toFrameEnd;
    plan.sendable = sendableOf(in);
    int64_t chunk = plan.sendable;
    if (in.metaInt != 0) {
        // The blocks go out in the same send as the audio around them.
        const auto interval = static_cast<int64_t>(in.metaInt);
        chunk = std::min(chunk, std::max<int64_t>(in.untilMetadata, 0) + (maxBlocks - 1) * interval);
    }
    if (in.toFrameEnd > 0) {
        chunk = std::min(chunk, in.toFrameEnd);
    }
    if (in.tls) {
        chunk = std::min(chunk, SendPlan::tlsChunkSize);
    }
    if (chunk < 1) {
        plan.step =
            in.metaInt != 0 && in.untilMetadata <= 0 ? SendPlan::Step::Block : SendPlan::Step::Nothing;
        return plan;
    }
    plan.step = SendPlan::Step::Chunk;
    plan.length = chunk;
    plan.takesAllPlain = !in.tls && chunk >= plan.sendable && in.contiguous >= in.total && in.toFrameEnd < 0;
    return plan;
}
