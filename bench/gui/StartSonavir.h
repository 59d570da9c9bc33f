#pragma once

// Starts the Sonavir program on a benchmark's display, in a system root of
// the benchmark's own, with a home and a settings folder of its own inside
// that root, so no run reads or leaves the user's settings.

#include "tests/gui/support/GuiRig.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace benchgui {

inline std::unique_ptr<testsupport::ChildProcess> startSonavir(const guitest::XvfbDisplay& display,
                                                               const std::filesystem::path& root,
                                                               std::vector<std::string> arguments = {},
                                                               std::map<std::string, std::string> environment = {})
{
    const auto home = root / "home";
    std::filesystem::create_directories(home);
    environment["KESTROVAN_SYSROOT"] = root.string();
    environment["HOME"] = home.string();
    environment["XDG_CONFIG_HOME"] = (home / "config").string();
    return display.start(testsupport::binDir() / "Sonavir", std::move(arguments), std::move(environment));
}

} // namespace benchgui
