// The parts of process spawning that differ by platform (process_linux.cpp,
// process_darwin.cpp; CMake picks one). Internal to base/process.cpp.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace wux::detail {

// Makes posix_spawn close every descriptor from `first` up in the child
// (after the file actions that came before). flags gets the spawn flags
// this needs.
void spawnCloseFrom(posix_spawn_file_actions_t* fa, short* flags, int first);

// In a forked child, before exec; async-signal-safe only.
// Closes every descriptor from `first` up.
void childCloseFrom(int first, int maxFd);
// Ties the child to the thread that forked it: a signal when that thread
// ends. False when the parent is already gone (the race) or the platform
// has no such signal.
bool childDieWithParent(pid_t parent);

bool platformDieWithParent();
// Whether the calling thread is the process's main thread (the one a
// parent-death signal may safely follow).
bool onMainThread();

}  // namespace wux::detail
