#pragma once

// Maps the typeface names the GUI asks for ("Arial") to fonts installed on
// this machine. JUCE's Linux font list knows only the families it scanned,
// so a family that is not installed would draw no text at all. Its
// metric-compatible substitute (Liberation Sans for Arial) is drawn instead:
// from a short table of the families the GUI names, else as fontconfig
// matches it.

#include <juce_graphics/juce_graphics.h>

// The installed family to draw `family` with: `family` itself when it is
// installed, else its known metric-compatible substitute, else
// fontconfig's best match when that is installed, else JUCE's default
// sans-serif family.
juce::String installedFontFamily(const juce::String& family);

// The style of `family` closest to `style`: `style` when the family has it,
// else "Regular", else the family's first style.
juce::String installedFontStyle(const juce::String& family, const juce::String& style);
