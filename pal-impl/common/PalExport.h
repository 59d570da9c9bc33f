#pragma once

// The library is built with hidden symbols; only what carries PAL_EXPORT is
// part of its interface, as with the exports of a Windows DLL.
#if defined(KESTROVAN_PAL_BUILD)
#define PAL_EXPORT __attribute__((visibility("default")))
#else
#define PAL_EXPORT
#endif
