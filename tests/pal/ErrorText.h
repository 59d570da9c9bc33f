#pragma once

#include <exception>
#include <functional>
#include <string>

namespace paltest {

// The text of the exception `f` throws, or "(no exception)", so a test can
// compare the library's fixed error texts in one line.
inline std::string errorOf(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "(no exception)";
}

} // namespace paltest
