#pragma once

// The per-user settings file: recently written snapshot files and one
// display preference. It lives in the XDG configuration folder
// ($XDG_CONFIG_HOME, else ~/.config) as Kestrovan/Sonavir/Settings/Sonavir.settings,
// in JUCE's XML property format. A missing, unreadable or broken file reads
// as empty settings; the next save writes a new one.

#include <juce_data_structures/juce_data_structures.h>

namespace UserSettings {

inline constexpr int kMaxRecentFiles = 10;

// The settings file, created on first use.
juce::PropertiesFile& getInstance();
// Where the file lies (the folder is created when the file is saved).
juce::File settingsFile();

// Puts `path` at the front of "recentFiles" (at most 10, newest first,
// no duplicates, files that no longer exist dropped) and saves at once.
void addRecentFile(const juce::String& path);
// The stored list, newest first, as the file holds it now.
juce::StringArray recentFiles();
// "showHardwareInputs" from the file on disk: true only for a non-zero number.
bool showHardwareInputs();

} // namespace UserSettings
