/*
 * Builds the drop-down menus from the device's presets, sample rates and 48V setting as they are
 * when a menu is asked for, and carries out the picks. A pick travels as a number: getMenuForIndex
 * gives an item an id from the ItemIds ranges, and menuItemSelected turns that id back into an
 * action on the device, so the two must agree on ranges and menu names. Command items go another
 * way, through the CommandManager to the target that performs them.
 */
#include "client/ui/device/DeviceMenuBarModel.h"

#include "client/model/Device.h"
#include "client/ui/device/DeviceView.h"
#include "client/ui/foundation/CommandManager.h"
#include "client/ui/foundation/UiConstants.h"
#include "client/ui/foundation/WindowFocus.h"
#include "client/ui/widgets/Meter.h"
#include "client/ui/widgets/MeterManager.h"
#include "common/Logging.h"

#include <string>

namespace {

// The model's strings are taken as UTF-8; the plain juce::String constructor expects ASCII and
// would garble a name with an accent.
juce::String text(const std::string& value)
{
    return juce::String::fromUTF8(value.c_str());
}

} // namespace

DeviceMenuBarModel::DeviceMenuBarModel(std::shared_ptr<Device> device)
    : m_device(std::move(device))
    , m_dialogs(DeviceDialogs::current())
{
    // A device without settings leaves m_phantomPersistence null, and the Device menu then has no
    // 48V item.
    if (const auto& settings = m_device->getSettings())
        m_phantomPersistence = settings->getPhantomPersistence();
    if (const auto& clocking = m_device->getClocking())
        m_sampleRate = clocking->getSampleRate();
    for (const auto* name : UiConstants::kMenuBarNames)
        m_names.add(name);
    setApplicationCommandManagerToWatch(&CommandManager::getInstance());
}

DeviceMenuBarModel::~DeviceMenuBarModel() = default;

// Chooses by name and ignores the index; a name that matches no branch gives an empty menu.
juce::PopupMenu DeviceMenuBarModel::getMenuForIndex(int, const juce::String& menuName)
{
    auto* commands = &CommandManager::getInstance();
    juce::PopupMenu menu;
    if (menuName == "File")
    {
        menu.addCommandItem(commands, DeviceView::SaveSnapshotCommand);
        menu.addCommandItem(commands, DeviceView::LoadSnapshotCommand);
        menu.addSeparator();
        juce::PopupMenu presets;
        const auto values = m_device->getPresetValues();
        // The id carries the position in the list: the third preset gets 10 + 2 = 12. No preset is
        // ticked.
        for (std::size_t i = 0; i < values.size(); ++i)
            presets.addItem(FirstPresetItem + static_cast<int>(i), text(values[i]), true, false);
        menu.addSubMenu("Output Presets", presets);
        menu.addSeparator();
        menu.addItem(ClearAllMetersItem, "Clear All Meters");
        menu.addItem(RestoreFactoryItem, "Restore Factory Defaults");
        menu.addSeparator();
        menu.addCommandItem(commands, juce::StandardApplicationCommandIDs::quit);
    }
    else if (menuName == "Edit")
    {
        menu.addCommandItem(commands, DeviceView::CopyMixCommand);
        menu.addCommandItem(commands, DeviceView::PasteMixCommand);
    }
    else if (menuName == "Device")
    {
        const auto& clocking = m_device->getClocking();
        // Without clocking the whole Device menu stays empty, the 48V item included.
        if (!clocking)
            return menu;
        if (m_phantomPersistence)
            menu.addItem(RetainPhantomItem, "Retain 48V", true, m_phantomPersistence->getValue());
        juce::PopupMenu rates;
        const auto current = clocking->getSampleRateValue();
        const auto& values = clocking->getSampleRates();
        // The tick goes to the rate whose text equals the current value, so a current value
        // missing from the list leaves every rate unticked.
        for (std::size_t i = 0; i < values.size(); ++i)
            rates.addItem(FirstSampleRateItem + static_cast<int>(i), text(values[i]), true, values[i] == current);
        menu.addSubMenu("Sample Rate", rates);
    }
    else if (menuName == "Help")
    {
        menu.addCommandItem(commands, DeviceView::OnlineHelpCommand);
    }
    return menu;
}

// An index outside m_names yields an empty name, which matches no menu, so nothing happens.
void DeviceMenuBarModel::menuItemSelected(int menuItemID, int topLevelMenuIndex)
{
    Trace(TraceMenu, "menuItemSelected: ", menuItemID, ", ", topLevelMenuIndex);
    const auto name = m_names[topLevelMenuIndex];
    if (name == "File")
    {
        const auto presets = m_device->getPresetValues();
        if (menuItemID == ClearAllMetersItem)
        {
            MeterManager::resetAllPeaks();
        }
        else if (menuItemID == RestoreFactoryItem)
        {
            if (!m_dialogs)
                return;
            // The answer comes after this method has returned, so the callback shares ownership of
            // the device instead of capturing this model. The firmware is looked up at that time
            // too.
            m_dialogs->confirm("Restore factory defaults",
                               "Choosing this option will erase all settings on your device. Your device will reset "
                               "when complete.",
                               [device = m_device](bool ok) {
                                   if (ok && device->getFirmware())
                                       device->getFirmware()->restoreFactory();
                               });
        }
        else if (menuItemID >= FirstPresetItem && menuItemID < FirstPresetItem + static_cast<int>(presets.size()))
        {
            m_device->setString(m_device->getPreset(), presets[static_cast<std::size_t>(menuItemID - FirstPresetItem)]);
        }
    }
    else if (name == "Device")
    {
        if (menuItemID == RetainPhantomItem)
        {
            // The new state is the opposite of getAskedValue(), not of the getValue() that the
            // tick shows.
            if (const auto& settings = m_device->getSettings(); settings && m_phantomPersistence)
                settings->setPhantomPersistence(!m_phantomPersistence->getAskedValue());
        }
        else if (menuItemID >= FirstSampleRateItem && menuItemID <= LastSampleRateItem)
        {
            const auto& clocking = m_device->getClocking();
            // Id 6 gives index 2, the third rate; an index past the end of the present list is
            // ignored.
            const auto index = static_cast<std::size_t>(menuItemID - FirstSampleRateItem);
            if (clocking && index < clocking->getSampleRates().size())
                clocking->setSampleRate(clocking->getSampleRates()[index]);
        }
    }
}

void DeviceMenuBarModel::menuBarActivated(bool isActive)
{
    if (!isActive)
        returnKeyboardFocusLater();
}
