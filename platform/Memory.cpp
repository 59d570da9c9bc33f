#include "platform/Memory.h"

#include <malloc.h>

namespace platform {

void returnFreedMemory()
{
    // glibc keeps freed blocks in its arenas (one per thread that allocated,
    // and above its dynamic mmap threshold a 16 MiB block is one of them):
    // malloc_trim hands every whole free page back, in every arena.
    ::malloc_trim(0);
}

} // namespace platform
