#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include "common/Logging.h"
#include "server/model/XmlElement.h"

namespace modeltest {

// A parsed device-description fragment and the buffer it lives in.
struct ParsedXml
{
    explicit ParsedXml(const std::string& text) : buffer(text.begin(), text.end())
    {
        buffer.push_back('\0');
        document.parse<rapidxml::parse_default>(buffer.data());
    }
    XmlNode* root() { return document.first_node(); }

    std::vector<char> buffer;
    rapidxml::xml_document<char> document;
};

// The text of the std::runtime_error a call throws, empty when none.
inline std::string errorOf(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const std::runtime_error& error)
    {
        return error.what();
    }
    return {};
}

// Error lines written while the object lives (console mode, standard error).
// Each capture starts after every kind of line's repeat window has ended, so
// lines that earlier tests of the process wrote hold none back from it: the
// log's clock runs one window further ahead of the steady clock per capture
// (never back, which would hold a window open).
class ErrorCapture
{
public:
    ErrorCapture()
    {
        static std::chrono::steady_clock::duration lead{};
        lead += kPastRepeatWindow;
        SetLogClockForTests([ahead = lead] { return std::chrono::steady_clock::now() + ahead; });
        m_mode = LoggingMode.load();
        LoggingMode = LoggingConsole;
        testing::internal::CaptureStderr();
    }
    ~ErrorCapture()
    {
        if (!m_taken)
            testing::internal::GetCapturedStderr();
        LoggingMode = m_mode;
    }
    std::string Take()
    {
        m_taken = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    static constexpr std::chrono::seconds kPastRepeatWindow{6};

    int m_mode;
    bool m_taken = false;
};

inline size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

} // namespace modeltest
