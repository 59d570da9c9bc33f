#pragma once

// The panels' tests build their device from the elements of its
// description (tests/client/DescribedDevice.h holds the fixture).

#include "tests/client/DescribedDevice.h"

#include <string>

namespace paneltest {

using clienttest::Item;
using clienttest::oneItemSet;
using clienttest::SentLog;

// A described device of `model` with these elements.
struct DeviceHarness : clienttest::DescribedDevice
{
    explicit DeviceHarness(const std::string& deviceElements = "", const std::string& model = "Quindel QB")
        : DescribedDevice(deviceElement(deviceElements, model))
    {
    }
};

} // namespace paneltest
