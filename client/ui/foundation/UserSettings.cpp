/*
 * Keeps a list of recent paths and one display flag in a PropertiesFile shared through
 * getInstance(). The two readers and addRecentFile() first call reload(), so they work on what the
 * disk holds now, not on values cached in memory. A value set through getInstance() but not yet
 * written is therefore discarded by the next of these calls; addRecentFile() saves before it
 * returns.
 */
#include "client/ui/foundation/UserSettings.h"

#include "client/base/ProductInfo.h"
#include "client/ui/foundation/UiConstants.h"

#include <cmath>
#include <cstdlib>

namespace UserSettings {

namespace {

juce::PropertiesFile::Options options()
{
    juce::PropertiesFile::Options options;
    options.applicationName = ProductInfo::kName;
    options.filenameSuffix = "settings";
    options.folderName = "Kestrovan/Sonavir/Settings";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

// Reads the file anew: keys removed on disk go too. Clearing the values
// directly (not through the property set) schedules no save.
void reload(juce::PropertiesFile& file)
{
    file.getAllProperties().clear();
    // A file that cannot be read leaves the settings empty.
    if (!file.reload())
        file.getAllProperties().clear();
}

} // namespace

juce::File settingsFile()
{
    juce::File base;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // The XDG rules ignore a relative folder.
    if (configHome != nullptr && juce::File::isAbsolutePath(configHome))
        base = juce::File(configHome);
    else
        base = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".config");
    const auto o = options();
    return base.getChildFile(o.folderName).getChildFile(o.applicationName + "." + o.filenameSuffix);
}

juce::PropertiesFile& getInstance()
{
    // Path and options are taken on the first call only; a later change of XDG_CONFIG_HOME does
    // not move the file.
    static juce::PropertiesFile file(settingsFile(), options());
    return file;
}

juce::StringArray recentFiles()
{
    auto& file = getInstance();
    reload(file);
    juce::StringArray paths;
    paths.addLines(file.getValue(UiConstants::kSettingRecentFiles));
    paths.removeEmptyStrings();
    return paths;
}

void addRecentFile(const juce::String& path)
{
    auto& file = getInstance();
    reload(file);
    const auto stored = file.getValue(UiConstants::kSettingRecentFiles);
    juce::StringArray paths;
    if (stored.isNotEmpty())
    {
        paths.addLines(stored);
        paths.removeEmptyStrings();
        // Runs backwards because remove(i) shifts the later entries down; counting up would skip
        // the one after each removal. Relative entries are sorted out before exists() is asked,
        // since juce::File expects an absolute path.
        for (int i = paths.size(); --i >= 0;)
        {
            if (!juce::File::isAbsolutePath(paths[i]) || !juce::File(paths[i]).exists())
                paths.remove(i);
        }
    }
    // Taken out before it is inserted, so a path already listed moves to the front and the list
    // does not grow.
    paths.removeString(path);
    paths.insert(0, path);
    while (paths.size() > kMaxRecentFiles)
        paths.remove(paths.size() - 1);
    file.setValue(UiConstants::kSettingRecentFiles, paths.joinIntoString("\n"));
    const juce::ScopedLock lock(file.getLock());
    file.saveIfNeeded();
}

bool showHardwareInputs()
{
    auto& file = getInstance();
    reload(file);
    const auto text = file.getValue(UiConstants::kSettingShowHardwareInputs).trim().toStdString();
    if (text.empty())
        return false;
    char* end = nullptr;
    // The whole text must be a number: "1" and "-0.5" give true, "0", "1x" and "nan" give false.
    const double value = std::strtod(text.c_str(), &end);
    return end != nullptr && *end == '\0' && std::isfinite(value) && value != 0.0;
}

} // namespace UserSettings
