#pragma once

// Shared by the tests of the support library: a fresh system root and fresh
// logging state for every test, and capture of standard output and error.

#include "common/Logging.h"
#include "platform/SystemRoot.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace commontest {

// Shapes of the time stamps: '9' a digit, 'a' a letter, '_' a digit or a
// blank; any other character stands for itself.
inline constexpr std::string_view kLocalTime = "aaa aaa _9 99:99:99 9999"; // local time, 24 characters
inline constexpr std::string_view kUtcTime = "99:99:99.999";               // UTC time of day

inline bool fitsShape(std::string_view text, std::string_view shape)
{
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool fits = shape[i] == '9'   ? std::isdigit(c) != 0
                          : shape[i] == 'a' ? std::isalpha(c) != 0
                          : shape[i] == '_' ? (std::isdigit(c) != 0 || c == ' ')
                                            : c == static_cast<unsigned char>(shape[i]);
        if (!fits)
            return false;
    }
    return true;
}

class SystemRootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv(platform::kSystemRootVariable, m_root.str().c_str(), 1);
        ResetLogging();
    }
    void TearDown() override
    {
        ResetLogging();
        ::unsetenv(platform::kSystemRootVariable);
    }

    std::filesystem::path programData() const { return m_root.path() / "ProgramData"; }

    testsupport::TempDir m_root{"common-test"};
};

// Redirects a standard stream (1 or 2) into a file while it lives.
class StreamCapture
{
public:
    StreamCapture(int fd, std::filesystem::path file) : m_fd(fd), m_file(std::move(file))
    {
        std::fflush(nullptr);
        m_saved = ::dup(m_fd);
        const int target = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(target, m_fd);
        ::close(target);
    }
    ~StreamCapture() { restore(); }

    // Ends the capture and returns what was written.
    std::string text()
    {
        restore();
        return testsupport::readFile(m_file);
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(nullptr);
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        m_saved = -1;
    }

    int m_fd;
    std::filesystem::path m_file;
    int m_saved = -1;
};

} // namespace commontest
