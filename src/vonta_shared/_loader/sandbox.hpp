// What a loading child gives up before it reads the first byte of an upload:
// new privileges, and the system calls a load never needs (running programs,
// sockets, tracing other processes, new processes, writing files).
#pragma once

#include <sys/resource.h>

namespace vonta::loader::sandbox {

// Sets one resource limit; false when the kernel refused it.
bool limit(int resource, rlim_t soft, rlim_t hard);

// Every capability dropped, no_new_privs, a Landlock domain of its own, then
// the system-call filter; false when any of them was refused.
bool confine();

}  // namespace vonta::loader::sandbox
