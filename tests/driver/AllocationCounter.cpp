/*
 * Replaces the global plain and nothrow forms of new, and their deletes, with malloc and free.
 * Each new goes through one helper, which adds to a per-thread tally while that thread's flag is
 * on. Releases are not tallied, and switching the flag leaves the tally as it stands, so a fresh
 * measurement has to reset it too.
 */
#include "tests/driver/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;

} // namespace

namespace {

void* counted(size_t size)
{
    if (t_counting)
        ++t_allocations;
    // malloc(0) may return null, which would pass for a failure here, so a zero size asks for one
    // byte.
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

} // namespace

// Every plain form, so each allocation and its release meet in malloc and free.
void* operator new(size_t size)
{
    return counted(size);
}

void* operator new[](size_t size)
{
    return counted(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return counted(size);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return counted(size);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, size_t) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, size_t) noexcept
{
    std::free(memory);
}

namespace drivertest {

void countAllocations(bool on)
{
    t_counting = on;
}

void resetAllocations()
{
    t_allocations = 0;
}

size_t allocationsCounted()
{
    return t_allocations;
}

} // namespace drivertest
