#pragma once

// Helpers of the device window's tests over a described device
// (tests/client/DescribedDevice.h): the exact text of a set of several items.

#include "tests/client/DescribedDevice.h"
#include "tests/gui/support/GuiRig.h"

#include <cstdlib>

#include <dlfcn.h>
#include <string>
#include <utility>
#include <vector>

namespace devicetest {

// The set a device writes for these items, in this order.
inline std::string setText(int devid, const std::vector<std::pair<int, std::string>>& items)
{
    std::string text = "<set devid=\"" + std::to_string(devid) + "\">\n";
    for (const auto& [id, value] : items)
        text += "    <item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>\n";
    return text + "</set>\n";
}

// Makes the display the one JUCE opens. A window manager would have made
// the WM_ atoms, which JUCE looks up but never makes; without them the first
// window JUCE creates fails with BadAtom and ends the process. So the atoms
// are made here (they last as long as the X server).
inline bool useDisplay(const guitest::XvfbDisplay& display)
{
    ::setenv("DISPLAY", display.name().c_str(), 1);
    guitest::ignoreXErrors();
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11)
        return false;
    using Open = void* (*)(const char*);
    using Intern = unsigned long (*)(void*, const char*, int);
    using Close = int (*)(void*);
    auto open = reinterpret_cast<Open>(::dlsym(x11, "XOpenDisplay"));
    auto intern = reinterpret_cast<Intern>(::dlsym(x11, "XInternAtom"));
    auto close = reinterpret_cast<Close>(::dlsym(x11, "XCloseDisplay"));
    bool made = false;
    if (open && intern && close)
        if (void* connection = open(display.name().c_str()))
        {
            made = true;
            for (const char* name :
                 {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
                  "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"})
                made = intern(connection, name, 0) != 0 && made;
            close(connection);
        }
    ::dlclose(x11);
    return made;
}

} // namespace devicetest
