#include "common/Singleton.h"

#include "common/Logging.h"

void ClaimSingletonSlot(std::atomic<void*>& slot, void* self, const char* className)
{
    // A slot that is taken stays with its owner: the object that failed to
    // claim it never counts as the singleton.
    void* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, self))
        ThrowError(BeginError() << className << " singleton violation");
}
