/*
 * Shows a device as one centred line of text, rebuilt when its nickname control reports a change.
 * The controller subscribes to the device and listens to the nickname for its own lifetime, and
 * undoes both on destruction.
 */
#include "client/ui/Views.h"

#include "client/Device.h"

TextScreen::TextScreen(const juce::String& text)
{
    m_label.setJustificationType(juce::Justification::centred);
    m_label.setText(text, juce::dontSendNotification);
    addAndMakeVisible(m_label);
    setSize(640, 400);
}

DeviceController::DeviceController(std::shared_ptr<Device> device) : m_device(std::move(device)), m_view("")
{
    m_device->subscribe();
    if (m_device->getNickname())
        m_device->getNickname()->addListener(this);
    // The view starts with empty text, so it is filled here without waiting for a first change.
    refresh();
}

DeviceController::~DeviceController()
{
    if (m_device->getNickname())
        m_device->getNickname()->removeListener(this);
    m_device->unsubscribe();
}

bool DeviceController::msdModeActive() const
{
    // A missing quick start or mode control counts as not active.
    const auto& quickStart = m_device->getQuickStart();
    return quickStart && quickStart->getMsdMode() && quickStart->getMsdMode()->getValue();
}

void DeviceController::controlChanged(Control*)
{
    refresh();
}

void DeviceController::refresh()
{
    juce::String text = juce::String::fromUTF8(m_device->getModel().c_str());
    if (!m_device->getNicknameValue().empty())
        text << " - " << juce::String::fromUTF8(m_device->getNicknameValue().c_str());
    m_view.setText(text);
}
