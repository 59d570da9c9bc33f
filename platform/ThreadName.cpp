/*
 * Cuts the name to 15 bytes before setting it, because pthread_setname_np refuses a longer one
 * with ERANGE.
 */
#include "platform/ThreadName.h"

#include <cstring>
#include <pthread.h>

namespace platform {

void setCurrentThreadName(const char* name)
{
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof(shortName) - 1);
    pthread_setname_np(pthread_self(), shortName);
}

} // namespace platform
