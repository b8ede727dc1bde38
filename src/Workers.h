#pragma once

#include <string>
#include <vector>

// The CPUs to run workers on, in the order found (duplicates kept): the cgroup v1 cpuset list when that
// file exists, else the CPUs of the process's affinity mask. An empty list also falls back to the mask.
std::vector<int> getCpuList(const std::string& cpusetPath = "/sys/fs/cgroup/cpuset/cpuset.cpus");

// The configured worker count when it is above 0, else one per CPU; at least 1.
int getWorkerCount();
