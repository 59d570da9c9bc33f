#pragma once

// The main window and the full-window screens as JUCE components, and the
// factory the main controller builds them with. The device window itself is
// the device controller's view; until the device pages exist it shows the
// device's name.

#include "client/Control.h"
#include "client/MainViews.h"
#include "client/ui/ViewController.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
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

class NoHardwareView : public TextScreen, public NoHardwareScreen
{
public:
    NoHardwareView();
    void setState(int state) override;
};

class PoweringUpView : public TextScreen, public PoweringUpScreen
{
public:
    PoweringUpView();
    void setProgress(int step, int steps) override;
};

class InsufficientPowerView : public TextScreen, public InsufficientPowerScreen
{
public:
    InsufficientPowerView();
};

class MainWindow : public juce::DocumentWindow, public MainWindowView
{
public:
    MainWindow();
    ~MainWindow() override;
    void closeButtonPressed() override;

    void setScreen(MainContent content, juce::Component* screen) { m_screens[content] = screen; }
    void showContent(MainContent content, DeviceControllerBase* device, bool resizeToFit) override;
    void removeMenuBar() override { setMenuBar(nullptr); }
    bool isShowing() const override { return juce::DocumentWindow::isShowing(); }
    void grabFocus() override { grabKeyboardFocus(); }
    void clearMeterClips() override {}

private:
    std::map<MainContent, juce::Component*> m_screens;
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

class JuceViewFactory : public MainViewFactory
{
public:
    std::unique_ptr<MainWindowView> createMainWindow() override;
    std::shared_ptr<NoHardwareScreen> createNoHardwareScreen() override;
    std::shared_ptr<PoweringUpScreen> createPoweringUpScreen() override;
    std::shared_ptr<InsufficientPowerScreen> createInsufficientPowerScreen() override;
    std::shared_ptr<DeviceControllerBase> createDeviceController(const std::shared_ptr<Device>& device) override;

private:
    MainWindow* m_window = nullptr;
};
