#include "platform/Memory.h"

#include <malloc.h>

namespace platform {

void returnFreedMemory()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator serves every allocation and returns what it
    // frees in its own time; glibc's arenas hold nothing then, and trimming
    // them from two threads at once can meet glibc setting them up lazily.
#else
    // glibc keeps freed blocks in its arenas (one per thread that allocated,
    // and above its dynamic mmap threshold a 16 MiB block is one of them):
    // malloc_trim hands every whole free page back, in every arena.
    ::malloc_trim(0);
#endif
}

} // namespace platform
