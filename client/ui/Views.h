#pragma once

// The stand-in device window: until the device pages exist, the device
// controller's view shows the device's name.

#include "client/Control.h"
#include "client/MainViews.h"
#include "client/ui/ViewController.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class TextScreen : public juce::Component
{
public:
    explicit TextScreen(const juce::String& text);
    void setText(const juce::String& text) { m_label.setText(text, juce::dontSendNotification); }
    juce::String getText() const { return m_label.getText(); }
    void resized() override { m_label.setBounds(getLocalBounds()); }

private:
    juce::Label m_label;
};

// Shows the device's model and nickname, following the nickname's echoes.
class DeviceController : public DeviceControllerBase, public ViewController, public Control::Listener
{
public:
    explicit DeviceController(std::shared_ptr<Device> device);
    ~DeviceController() override;
    juce::Component* getView() override { return &m_view; }
    bool msdModeActive() const override;
    bool firmwareWindowVisible() const override { return false; }
    void controlChanged(Control* control) override;

private:
    void refresh();
    std::shared_ptr<Device> m_device;
    TextScreen m_view;
};
