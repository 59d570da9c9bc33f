#pragma once

// Helpers of the client's tests: a JUCE message loop on the test's thread,
// and a capture of the error and trace lines the client writes.

#include "common/Logging.h"
#include "platform/DebugOutput.h"
#include "tests/support/TempDir.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace clienttest {

// The test's thread is JUCE's message thread while this lives.
class MessageLoop
{
public:
    MessageLoop() { juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread(); }
    ~MessageLoop()
    {
        juce::DeletedAtShutdown::deleteAll();
        juce::MessageManager::deleteInstance();
    }

    // Runs the loop until `done` holds or the time is up; whether it held.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
        }
        return true;
    }
    // Runs the loop until every message posted before this call has been
    // delivered, and the messages those posted in turn: the queue is first in,
    // first out, so a marker posted now, which posts a second one when it is
    // delivered, comes after both. Whether the second marker came in time.
    bool runPosted(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        auto delivered = std::make_shared<bool>(false);
        juce::MessageManager::callAsync(
            [delivered] { juce::MessageManager::callAsync([delivered] { *delivered = true; }); });
        return runUntil([&] { return *delivered; }, timeout);
    }
    void runFor(std::chrono::milliseconds time)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(static_cast<int>(time.count()));
    }

private:
    juce::ScopedJuceInitialiser_GUI m_juce;
};

// `text` `times` over: the floods a hostile server sends.
inline std::string repeated(const std::string& text, std::size_t times)
{
    std::string all;
    all.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        all += text;
    return all;
}

// Error lines and traces go to a file of the test's own, read back as text.
class LogCapture
{
public:
    explicit LogCapture(std::uint32_t traceMask = 0) : m_dir("client-log")
    {
        m_file = (m_dir.path() / "debug.txt").string();
        ::setenv(platform::kDebugOutputVariable, m_file.c_str(), 1);
        LoggingMode = LoggingDebugger;
        TraceMask = traceMask;
    }
    ~LogCapture()
    {
        TraceMask = 0;
        LoggingMode = LoggingFile;
        ::unsetenv(platform::kDebugOutputVariable);
    }
    std::string text() const { return testsupport::readFile(m_file); }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    std::size_t count(const std::string& part) const
    {
        const auto all = text();
        std::size_t n = 0;
        for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size()))
            ++n;
        return n;
    }
    bool waitFor(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        return testsupport::waitUntil([&] { return contains(part); }, timeout);
    }

private:
    testsupport::TempDir m_dir;
    std::string m_file;
};

} // namespace clienttest
