// unique(): a text that no other call, thread or process produces again.
//
// Form: process id, nanoseconds since the Unix epoch (0 before the epoch) and a process-wide
// counter starting at 0, in decimal, joined by "-". Session tokens and the names of staging and
// kept files are built from it. Safe from any thread: the counter is atomic.
#pragma once

#include <string>

namespace velmora {

std::string unique();

}  // namespace velmora
