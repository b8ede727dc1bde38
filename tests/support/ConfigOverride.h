#pragma once

// A scoped change of the current configuration: a copy of the current record, changed, becomes current,
// and the record that was current before comes back at scope exit. Overrides nest; an inner one ends
// first. Mount settings are shared with the record copied: give a mount new settings (a new MountConfig)
// rather than changing the shared ones in place. Free of GoogleTest, so the benchmarks use it too.
//
//     ConfigOverride cfg([](ServerConfig& c) { c.adminPassword = "adm"; });

#include <functional>
#include <memory>
#include <vector>

#include "ServerConfig.h"

namespace tavl::test {

class ConfigOverride {
public:
    using Change = std::function<void(ServerConfig&)>;

    // Nothing changed yet: apply() makes the changes (a fixture member changed in SetUp).
    ConfigOverride() : previous(getConfig()) {}
    explicit ConfigOverride(const Change& change) : ConfigOverride() { apply(change); }
    ConfigOverride(const ConfigOverride&) = delete;
    ConfigOverride& operator=(const ConfigOverride&) = delete;

    ~ConfigOverride() { ConfigWriter::install(previous); }

    // A further change on top of this override's earlier ones, undone with them at scope exit. The
    // records it replaces stay alive until then, for a reader that still holds one.
    void apply(const Change& change) {
        const ServerConfig& base = records.empty() ? *previous : *records.back();
        std::unique_ptr<ServerConfig> record = base.duplicate();
        change(*record);
        ConfigWriter::install(record.get());
        records.push_back(std::move(record));
    }

private:
    const ServerConfig* previous;
    std::vector<std::unique_ptr<ServerConfig>> records;
};

} // namespace tavl::test
