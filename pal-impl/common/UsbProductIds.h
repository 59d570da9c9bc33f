#pragma once

#include <set>

namespace Pal {

// The USB product ids the library accepts by default, built once on first use.
const std::set<unsigned int>& defaultUsbProductIds();

} // namespace Pal
