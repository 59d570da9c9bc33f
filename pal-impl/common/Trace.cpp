/*
 * Writes trace lines to standard error or a file, filtered by flags and a level taken from the
 * environment. A static provider loads these settings at start and switches tracing off at unload.
 * The trace macros first ask flowEnabled or errorEnabled, which read atomics without a lock, and
 * build the text only on a yes; writeFlow and writeError do not check again.
 */
#include "pal-impl/common/Trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/ProcessInfo.h"

namespace Pal::Trace {

namespace {

struct Consumer
{
    std::mutex mutex;
    std::atomic<uint32_t> flags{0};
    std::atomic<uint8_t> level{0};
    FILE* file = nullptr; // owned when not stderr
};

Consumer& consumer()
{
    // Built on first use, which is at the latest inside Provider's constructor. It is therefore
    // destroyed after Provider, whose destructor still uses it.
    static Consumer instance;
    return instance;
}

void write(const char* kind, const std::string& text)
{
    auto& c = consumer();
    // Keeps the output file from being closed by configureFromEnvironment or ~Provider in
    // mid-write.
    std::lock_guard lock(c.mutex);
    FILE* out = c.file != nullptr ? c.file : stderr;
    std::fprintf(out, "KestrovanPal[%d] %s %s\n", platform::currentProcessId(), kind, text.c_str());
    std::fflush(out);
}

// Registration at load, unregistration at unload, as the provider of a
// Windows DLL does in its entry point.
struct Provider
{
    Provider()
    {
        configureFromEnvironment();
        if (flowEnabled(Level::Information))
            writeFlow(Level::Information, "KestrovanPal version 4.119.13.15");
    }
    ~Provider()
    {
        auto& c = consumer();
        std::lock_guard lock(c.mutex);
        c.flags = 0;
        c.level = 0;
        if (c.file != nullptr)
        {
            std::fclose(c.file);
            c.file = nullptr;
        }
    }
};

Provider g_provider;

} // namespace

void configureFromEnvironment()
{
    auto& c = consumer();
    std::lock_guard lock(c.mutex);
    uint32_t flags = 0;
    uint8_t level = 0;
    if (const char* value = std::getenv("KESTROVAN_PAL_TRACE"); value != nullptr && *value != '\0')
    {
        char* end = nullptr;
        flags = static_cast<uint32_t>(std::strtoul(value, &end, 16));
        level = static_cast<uint8_t>(Level::Information);
        if (end != nullptr && *end == ':')
        {
            // "4000001:5" sets both flags and level 5; with no colon the level stays 4. Values
            // above 255 are capped, because a plain cast would turn 256 into 0 and silence
            // everything.
            const unsigned long parsed = std::strtoul(end + 1, nullptr, 10);
            level = static_cast<uint8_t>(parsed > 255 ? 255 : parsed);
        }
    }
    if (c.file != nullptr)
    {
        std::fclose(c.file);
        c.file = nullptr;
    }
    if (flags != 0)
    {
        // If the file cannot be opened, the pointer stays null and write falls back to standard
        // error.
        if (const char* path = std::getenv("KESTROVAN_PAL_TRACE_FILE"); path != nullptr && *path != '\0')
            c.file = std::fopen(path, "a");
    }
    c.level = level;
    c.flags = flags;
}

bool flowEnabled(Level level)
{
    auto& c = consumer();
    return (c.flags.load(std::memory_order_relaxed) & kFlowFlag) != 0 &&
           static_cast<uint8_t>(level) <= c.level.load(std::memory_order_relaxed);
}

bool errorEnabled()
{
    auto& c = consumer();
    return (c.flags.load(std::memory_order_relaxed) & kErrorFlag) != 0 &&
           c.level.load(std::memory_order_relaxed) >= static_cast<uint8_t>(Level::Error);
}

void writeFlow(Level level, const std::string& text)
{
    write(level == Level::Verbose ? "verbose" : "flow", text);
}

void writeError(const std::string& text)
{
    write("error", text);
}

} // namespace Pal::Trace
