// Feeds arbitrary bytes to a real request factory over a loopback connection, so that whole requests reach
// dispatch: source admission (plain passwords, kicks, early audio), listeners of a live mount and of an idle
// mount with a fallback, metadata updates and subscriptions, status and admin pages, static files, OPTIONS.

#include <cstddef>
#include <cstdint>

#include "DispatchHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Lives until the process ends: sessions keep plain pointers to the server and the registries.
    static Harness* harness = new Harness();
    harness->runOne(data, size);
    return 0;
}
