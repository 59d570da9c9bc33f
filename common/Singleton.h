#pragma once

#include <atomic>

// Each of the server's process-wide objects keeps its address in a slot of
// its own. Claiming a slot that already holds an object raises "<class name>
// singleton violation" (logged, then thrown as std::runtime_error).
void ClaimSingletonSlot(std::atomic<void*>& slot, void* self, const char* className);
