#pragma once

// Starting other programs (ShellExecute): the program is found on PATH and
// started directly, never through a shell, and is not waited for. Whoever
// starts one collects it with reapProgram once it has ended; a library must
// not collect children it did not start.

#include <string>
#include <vector>

namespace platform {

// Starts words[0] with the other words as its arguments, each passed as it
// is. Returns the process id, or -1 when it could not be started.
int spawnProgram(const std::vector<std::string>& words);

// Starts a program with its parameters (split at blanks). Returns the
// process id, or -1 when it could not be started.
int startProgram(const char* program, const char* parameters);

// Collects a started program without waiting: true once it has ended (or
// when it is no child of this process), false while it runs.
bool reapProgram(int pid);

} // namespace platform
