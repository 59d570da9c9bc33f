#pragma once

// The program's name and version: the application reports them, the main
// window carries the name as its title and the no-hardware screen shows the
// version.

namespace ProductInfo {

inline constexpr const char* kName = "Sonavir";
inline constexpr const char* kVersion = "3.18.0.204";

} // namespace ProductInfo
