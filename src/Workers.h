#pragma once

// How many worker threads the server runs and on which CPUs.

#include <string>
#include <vector>

// The CPUs to run workers on: those of the process's affinity mask (what it was started with, say under
// taskset), narrowed to the cgroup v1 cpuset list when that file exists. Read afresh at every call.
std::vector<int> getCpuList(const std::string& cpusetPath = "/sys/fs/cgroup/cpuset/cpuset.cpus");

// The same for a given mask (CPU numbers): the cpuset list's CPUs that the mask holds, in the order found
// (duplicates kept); the mask itself when the file cannot be read or the two have no CPU in common. An
// empty mask (it could not be read) keeps the cpuset list whole.
std::vector<int> cpuListFrom(const std::string& cpusetPath, const std::vector<int>& mask);

// The configured worker count when it is above 0, else one per CPU; at least 1.
int getWorkerCount();
