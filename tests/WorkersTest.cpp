// The CPUs the workers may run on: the cgroup's cpuset, else the affinity mask.

#include <fstream>
#include <string>
#include <vector>

#include <sched.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Workers.h"

namespace bfs = boost::filesystem;

namespace {

// Checks how the workers' CPU list is built from a cpuset text and an affinity mask. cpuListFrom
// is given its mask, so its rows hold on any machine, while getCpuList is compared with the mask
// that affinityCpus reads from the system. Both tests write their texts to a file in a temporary
// directory of their own and remove it at the end.
std::vector<int> affinityCpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<int> cpus;
    // Pid 0 means the calling thread. On failure the list stays empty.
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &mask)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// Both ends are included: range(0, 7) gives eight CPUs.
std::vector<int> range(int first, int last) {
    std::vector<int> cpus;
    for (int cpu = first; cpu <= last; ++cpu) {
        cpus.push_back(cpu);
    }
    return cpus;
}

TEST(CpuListTest, CpusetTextsGiveTheirCpusThatTheMaskHolds) {
    struct Row {
        const char* label;
        const char* text;  // nullptr: no cpuset file
        std::vector<int> mask;
        std::vector<int> expected;
    };
    // Order and duplicates come from the cpuset and the mask just filters: "6,0-3" with mask {1,
    // 6} gives 6, then 1.
    const std::vector<Row> rows = {
        {"mask only", nullptr, {6, 7}, {6, 7}},
        {"cpuset wider than the mask", "0-7", {6, 7}, {6, 7}},
        {"cpuset narrower than the mask", "2-3", range(0, 7), {2, 3}},
        {"list syntax", "0-3,6", range(0, 7), {0, 1, 2, 3, 6}},
        {"cpuset order kept", "6,0-3", {1, 6}, {6, 1}},
        {"no CPU in common falls back to the mask", "0-3", {6, 7}, {6, 7}},
        {"unreadable mask keeps the cpuset", "0-3,8-11", {}, {0, 1, 2, 3, 8, 9, 10, 11}},
        {"ranges", "0-3,8-11\n", range(0, 11), {0, 1, 2, 3, 8, 9, 10, 11}},
        {"duplicates kept", "0-3,2", range(0, 7), {0, 1, 2, 3, 2}},
        {"single", "5", range(0, 7), {5}},
        {"bad item skipped", "0-3,x", range(0, 7), {0, 1, 2, 3}},
        {"third part ignored", "1-2-5", range(0, 7), {1, 2}},
        {"reversed range gives nothing", "3-1,4", range(0, 7), {4}},
        {"leading blanks", "  2,3", range(0, 7), {2, 3}},
    };
    const bfs::path dir = bfs::temp_directory_path() / bfs::unique_path("tavl-cpus-%%%%%%");
    bfs::create_directories(dir);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string path = (dir / "cpuset.cpus").string();
        // Removes the file of the row before, so that a row without text finds none.
        bfs::remove(path);
        if (row.text != nullptr) {
            // The temporary stream is closed at the end of the statement, so the text is on disk
            // before it is read.
            std::ofstream(path) << row.text;
        }
        EXPECT_EQ(row.expected, cpuListFrom(path, row.mask));
    }
    bfs::remove_all(dir);
}

TEST(CpuListTest, MissingOrEmptyCpusetFallsBackToTheAffinityMask) {
    const auto mask = affinityCpus();
    // With an unreadable mask, the comparisons below could pass on two empty lists.
    ASSERT_FALSE(mask.empty());
    EXPECT_EQ(mask, getCpuList("/nonexistent/cpuset.cpus"));

    const bfs::path dir = bfs::temp_directory_path() / bfs::unique_path("tavl-cpus-%%%%%%");
    bfs::create_directories(dir);
    const std::string path = (dir / "cpuset.cpus").string();
    for (const char* text : {"", "3-1", "x"}) {
        SCOPED_TRACE(text);
        // Opening for output truncates, so nothing of the previous text remains.
        std::ofstream(path) << text;
        EXPECT_EQ(mask, getCpuList(path)) << "a list that names no CPU would leave no worker";
    }
    bfs::remove_all(dir);
}

} // namespace
