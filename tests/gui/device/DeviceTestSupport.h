#pragma once

// Helpers of the device window's tests over a described device
// (tests/client/DescribedDevice.h): every set sent since the last look, and
// the exact text of a set of several items.

#include "tests/client/DescribedDevice.h"

#include <string>
#include <utility>
#include <vector>

namespace devicetest {

// Everything sent since the last take, then forgotten.
inline std::vector<std::string> take(clienttest::SentLog& log)
{
    auto all = std::move(log.sent);
    log.clear();
    return all;
}

// The set a device writes for these items, in this order.
inline std::string setText(int devid, const std::vector<std::pair<int, std::string>>& items)
{
    std::string text = "<set devid=\"" + std::to_string(devid) + "\">\n";
    for (const auto& [id, value] : items)
        text += "    <item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>\n";
    return text + "</set>\n";
}

} // namespace devicetest
