#pragma once

#include <cstdio>
#include <cstdlib>

// Programming errors stop the process with the failed expression, in every
// build type (unlike assert, which NDEBUG removes).
#define PAL_ASSERT(expr)                                                                                               \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(expr))                                                                                                   \
        {                                                                                                              \
            std::fprintf(stderr, "KestrovanPal assertion failed: %s (%s:%d)\n", #expr, __FILE__, __LINE__);            \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)
