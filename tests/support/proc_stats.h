// Test support: what the kernel counts for a process or one of its threads under /proc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// utime + stime of a /proc stat file (a process's or a thread's), in seconds; 10 ms resolution.
double StatCpuSeconds(const std::filesystem::path& statPath);

// The time a thread or process has run on a CPU, from its schedstat file, in seconds (ns
// resolution). `folder` is /proc/PID or /proc/PID/task/TID.
double RunSeconds(const std::filesystem::path& folder);

// How often a thread went to sleep, waiting for something, and so woke up again: its voluntary
// context switches, from its status file. (Its preemptions, the nonvoluntary ones, depend on what
// else the machine runs.)
int64_t WakeUps(const std::filesystem::path& folder);

// /proc/self/task/TID of this process's first thread named `name`; empty when there is none.
std::filesystem::path OwnThreadFolder(const std::string& name);
