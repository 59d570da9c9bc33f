#pragma once

namespace platform {

// Gives the memory the process has freed back to the system, so that a burst
// (a large message read and parsed, a client that has gone) does not stay in
// the resident size. Costs a walk over the allocator's free lists; meant for
// after such a burst, not for every message.
void returnFreedMemory();

} // namespace platform
