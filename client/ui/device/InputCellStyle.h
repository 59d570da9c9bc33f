#pragma once

// The colours and sizes the parts of an input cell share.

#include <juce_graphics/juce_graphics.h>

namespace InputCellStyle {

inline const juce::Colour kLight{0xffd8d8d8};
inline const juce::Colour kOrange{0xfff7941d};
inline const juce::Colour kOffFill{0xff575757};
inline const juce::Colour kOutline{0xff676767};
inline const juce::Colour kHeader{0xff333333};
inline constexpr int kCellOptionWidth = 58;

} // namespace InputCellStyle
