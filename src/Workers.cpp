// The CPUs the workers run on (affinity mask and cgroup cpuset) and the number of workers.

#include "Workers.h"

#include <algorithm>
#include <fstream>
#include <optional>

#include <sched.h>

#include <boost/algorithm/string/split.hpp>

#include "ConfigValues.h"
#include "ServerConfig.h"
#include "logger.h"

namespace {

// Works out where workers may run by reading the affinity mask and narrowing it with the cpuset
// file; getWorkerCount falls back on the length of that list when no count is configured. Pid 0
// means the calling thread, so a call from a thread already pinned to one CPU would see just that
// CPU. An empty result means the mask could not be read.
std::vector<int> affinityCpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) {
        return cpus;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

} // namespace

std::vector<int> getCpuList(const std::string& cpusetPath) { return cpuListFrom(cpusetPath, affinityCpus()); }

std::vector<int> cpuListFrom(const std::string& cpusetPath, const std::vector<int>& mask) {
    std::ifstream file(cpusetPath);
    if (!file) {
        return mask;
    }
    std::string word;
    file >> word;
    file.close();

    std::vector<std::string> items;
    boost::algorithm::split(items, word, [](char c) { return c == ','; });
    // With the mask {1, 2, 8}, the list "0-3,8" gives 1, 2, 8.
    const auto allowed = [&mask](long cpu) {
        return mask.empty() || std::find(mask.begin(), mask.end(), cpu) != mask.end();
    };
    std::vector<int> cpus;
    for (const auto& item : items) {
        std::vector<std::string> parts;
        boost::algorithm::split(parts, item, [](char c) { return c == '-'; });
        const auto low = tavl::config::strictInt(parts[0]);
        // A single number is a range of one: "8" runs from 8 to 8.
        const auto high = parts.size() > 1 ? tavl::config::strictInt(parts[1]) : low;
        if (!low || !high) {
            LOG(spdlog::level::err, "Bad cpuset range: {}", word);
            // Only the bad item is dropped; the other ranges still count.
            continue;
        }
        for (long cpu = *low; cpu <= *high; ++cpu) {
            if (allowed(cpu)) {
                cpus.push_back(static_cast<int>(cpu));
            }
        }
    }
    // A list that names no CPU the process may use would leave the server without workers.
    return cpus.empty() ? mask : cpus;
}

int getWorkerCount() {
    const int configured = getConfig()->workers;
    if (configured > 0) {
        return configured;
    }
    const auto cpus = getCpuList();
    // A CPU listed twice counts twice here, and 1 is the answer when neither the mask nor the file
    // gave a CPU.
    return cpus.empty() ? 1 : static_cast<int>(cpus.size());
}
