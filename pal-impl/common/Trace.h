#pragma once

#include <cstdint>
#include <sstream>
#include <string>

// The library's software-trace provider. A consumer enables it with the
// environment variable KESTROVAN_PAL_TRACE ("<control flags in hex>[:<level>]",
// level 1 critical to 5 verbose, default 4) and may name a file in
// KESTROVAN_PAL_TRACE_FILE (standard error otherwise). With no consumer the
// trace calls cost one flag test.
namespace Pal::Trace {

constexpr uint32_t kFlowFlag = 0x4000000;
constexpr uint32_t kErrorFlag = 0x1;

enum class Level : uint8_t
{
    Critical = 1,
    Error = 2,
    Warning = 3,
    Information = 4,
    Verbose = 5,
};

bool flowEnabled(Level level);
bool errorEnabled();
void writeFlow(Level level, const std::string& text);
void writeError(const std::string& text);

// Re-reads the consumer settings from the environment (used at load, and by
// tests that enable a consumer after the library was loaded).
void configureFromEnvironment();

} // namespace Pal::Trace

#define PAL_TRACE_FLOW(level, expr)                                                                                    \
    do                                                                                                                 \
    {                                                                                                                  \
        if (::Pal::Trace::flowEnabled(level))                                                                          \
        {                                                                                                              \
            std::ostringstream palTraceStream_;                                                                        \
            palTraceStream_ << expr;                                                                                   \
            ::Pal::Trace::writeFlow(level, palTraceStream_.str());                                                     \
        }                                                                                                              \
    } while (false)

#define PAL_TRACE_ERROR(expr)                                                                                          \
    do                                                                                                                 \
    {                                                                                                                  \
        if (::Pal::Trace::errorEnabled())                                                                              \
        {                                                                                                              \
            std::ostringstream palTraceStream_;                                                                        \
            palTraceStream_ << expr;                                                                                   \
            ::Pal::Trace::writeError(palTraceStream_.str());                                                           \
        }                                                                                                              \
    } while (false)
