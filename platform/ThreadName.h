#pragma once

namespace platform {

// Names the calling thread, so that top -H, gdb, /proc/<pid>/task/*/comm and
// sanitizer reports show whose thread it is. The kernel keeps at most 15
// characters; a longer name is cut there.
void setCurrentThreadName(const char* name);

} // namespace platform
