/*
 * Connects one Device and its DeviceSettingsView in both directions. The constructor tells the
 * view which rows to build, keeps the properties it needs, registers a callback on those that
 * exist and pushes the current values. After that a property change runs its callback, which sets
 * the view, while a choice in the view arrives through the listener methods and goes to the device
 * or its sections. The device is held by plain pointer, so it must outlive the controller.
 */
#include "client/ui/panels/DeviceSettingsController.h"

#include "client/model/Device.h"

#include <algorithm>

namespace {

// Runs before the view exists, because the view picks its rows once, in its constructor. Without
// settings the three optional flags keep their false default; clocking and firmware default to
// true in Rows, so both are written either way.
DeviceSettingsView::Rows rowsOf(const Device& device)
{
    DeviceSettingsView::Rows rows;
    if (const auto& settings = device.getSettings())
    {
        rows.meterSource = settings->hasMeterSource();
        rows.spdifMode = settings->getSpdifMode() != nullptr;
        rows.phantomPersistence = settings->getPhantomPersistence() != nullptr;
    }
    rows.clocking = device.getClocking() != nullptr;
    rows.firmware = device.getFirmware() != nullptr;
    return rows;
}

} // namespace

DeviceSettingsController::DeviceSettingsController(Device& device) : m_device(&device), m_view(rowsOf(device))
{
    m_view.addListener(this);
    m_view.setModelName(m_device->getModel());
    m_view.setNickname(m_device->getNicknameValue());
    m_nickname = m_device->getNickname();
    watch(m_nickname, [this] { m_view.setNickname(m_device->getNicknameValue()); });

    if (const auto& clocking = m_device->getClocking())
    {
        m_sampleRate = clocking->getSampleRate();
        // Dereferences the clocking section unchecked, which relies on this watch being registered
        // only when the section exists.
        watch(m_sampleRate, [this] { m_view.setSampleRate(m_device->getClocking()->getSampleRateValue()); });
        // The list goes in before the value: filling a box clears it first, which would drop a
        // text set earlier.
        m_view.setSampleRates(clocking->getSampleRates());
        m_view.setSampleRate(clocking->getSampleRateValue());
        m_clockSource = clocking->getClockSource();
        watch(m_clockSource, [this] { m_view.setClockSource(m_device->getClocking()->getClockSourceValue()); });
        m_view.setClockSources(clocking->getClockSources());
        m_view.setClockSource(clocking->getClockSourceValue());
        m_locked = clocking->getLocked();
        watch(m_locked, [this] { m_view.setLocked(m_locked->getValue()); });
        m_view.setLocked(m_locked && m_locked->getValue());
    }
    // The firmware line stays empty until a version is known.
    if (const auto& firmware = m_device->getFirmware())
    {
        m_firmwareVersion = firmware->getVersion();
        watch(m_firmwareVersion, [this] { m_view.setFirmwareVersion(m_firmwareVersion->getValue()); });
        if (m_firmwareVersion && !m_firmwareVersion->getValue().empty())
            m_view.setFirmwareVersion(m_firmwareVersion->getValue());
    }
    if (const auto& settings = m_device->getSettings())
    {
        if (settings->hasMeterSource())
        {
            m_meterSource = settings->getMeterSource();
            watch(m_meterSource, [this] { m_view.setMeterSource(m_meterSource->getValue()); });
            m_view.setMeterSources(settings->getMeterSources());
            m_view.setMeterSource(m_meterSource ? m_meterSource->getValue() : std::string());
        }
        if (settings->getSpdifMode())
        {
            m_spdifMode = settings->getSpdifMode();
            watch(m_spdifMode, [this] { m_view.setSpdifMode(m_spdifMode->getValue()); });
            m_view.setSpdifModes(settings->getSpdifModes());
            m_view.setSpdifMode(settings->getSpdifModeValue());
            m_view.setSpdifCaption(settings->getSpdifName());
        }
        m_phantomPersistence = settings->getPhantomPersistence();
        watch(m_phantomPersistence, [this] { m_view.setRetain48V(m_phantomPersistence->getValue()); });
        if (m_phantomPersistence)
            m_view.setRetain48V(m_phantomPersistence->getValue());
    }
    const auto outputs = m_device->getOutputs();
    // One ADAT output is enough; null entries are skipped and an empty list gives false.
    const bool hasAdat = std::any_of(outputs.begin(), outputs.end(),
                                     [](const auto& output) { return output && output->getType() == OutputAdat; });
    m_view.setSpdifTooltip(hasAdat);
}

DeviceSettingsController::~DeviceSettingsController()
{
    m_view.removeListener(this);
}

// Ignores a null property, so the constructor need not test first and a callback may dereference
// the property it watches. The callbacks capture this; m_watches is declared last and so destroyed
// first, before the view and properties they use.
void DeviceSettingsController::watch(const std::shared_ptr<Control>& property, std::function<void()> onChange)
{
    if (property)
        m_watches.emplace_back(property, std::move(onChange));
}

void DeviceSettingsController::deviceNicknameChanged(const std::string& text)
{
    // Sends nothing when the device has no nickname property or the text already equals the asked
    // value.
    if (!m_nickname || text == m_nickname->getAskedValue())
        return;
    if (text.empty())
    {
        // An empty name is not sent: the device keeps its name, and so does
        // the field.
        m_view.setNickname(m_device->getNicknameValue());
        return;
    }
    m_device->setString(m_nickname, text);
}

void DeviceSettingsController::sampleRateChosen(const std::string& text)
{
    if (const auto& clocking = m_device->getClocking())
        clocking->setSampleRate(text);
}

void DeviceSettingsController::clockSourceChosen(const std::string& text)
{
    if (const auto& clocking = m_device->getClocking())
        clocking->setClockSource(text);
}

// Not only a user's pick leads here: the meter-source box also notifies, later, when the
// constructor or the watch sets its text.
void DeviceSettingsController::meterSourceChosen(const std::string& text)
{
    if (const auto& settings = m_device->getSettings())
        settings->setMeterSource(text);
}

void DeviceSettingsController::spdifModeChosen(const std::string& text)
{
    if (const auto& settings = m_device->getSettings())
        settings->setSpdifMode(text);
}

void DeviceSettingsController::retain48VChanged(bool enable)
{
    if (const auto& settings = m_device->getSettings())
        settings->setPhantomPersistence(enable);
}
