#include "client/ui/Views.h"

#include "client/Device.h"

namespace {

const juce::String ProductName = "Sonavir";
const juce::String ProductVersion = "3.18.0.204";

} // namespace

TextScreen::TextScreen(const juce::String& text)
{
    m_label.setJustificationType(juce::Justification::centred);
    m_label.setText(text, juce::dontSendNotification);
    addAndMakeVisible(m_label);
    setSize(640, 400);
}

NoHardwareView::NoHardwareView() : TextScreen("No Hardware Detected") {}

void NoHardwareView::setState(int state)
{
    setText(state == NoHardwareConnected ? "No Hardware Connected" : "No Hardware Detected");
}

PoweringUpView::PoweringUpView() : TextScreen("Powering up") {}

void PoweringUpView::setProgress(int step, int steps)
{
    juce::String dots;
    for (int i = 0; i < steps && steps > 1; ++i)
        dots << (i < step ? "*" : ".");
    setText("Powering up " + dots);
}

InsufficientPowerView::InsufficientPowerView() : TextScreen("Insufficient power") {}

MainWindow::MainWindow()
    : juce::DocumentWindow(ProductName + " " + ProductVersion, juce::Colours::black, juce::DocumentWindow::allButtons)
{
    setUsingNativeTitleBar(true);
    setResizable(true, false);
    setSize(800, 500);
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
}

MainWindow::~MainWindow()
{
    clearContentComponent();
}

void MainWindow::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

void MainWindow::showContent(MainContent content, DeviceControllerBase* device, bool resizeToFit)
{
    juce::Component* component = nullptr;
    if (content == MainContent::Device)
    {
        if (auto* controller = dynamic_cast<ViewController*>(device))
            component = controller->getView();
    }
    else
    {
        component = m_screens[content];
    }
    if (component && getContentComponent() != component)
        setContentNonOwned(component, resizeToFit);
}

DeviceController::DeviceController(std::shared_ptr<Device> device) : m_device(std::move(device)), m_view("")
{
    m_device->subscribe();
    if (m_device->getNickname())
        m_device->getNickname()->addListener(this);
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

std::unique_ptr<MainWindowView> JuceViewFactory::createMainWindow()
{
    auto window = std::make_unique<MainWindow>();
    m_window = window.get();
    return window;
}

std::shared_ptr<NoHardwareScreen> JuceViewFactory::createNoHardwareScreen()
{
    auto screen = std::make_shared<NoHardwareView>();
    m_window->setScreen(MainContent::NoHardware, screen.get());
    return screen;
}

std::shared_ptr<PoweringUpScreen> JuceViewFactory::createPoweringUpScreen()
{
    auto screen = std::make_shared<PoweringUpView>();
    m_window->setScreen(MainContent::PoweringUp, screen.get());
    return screen;
}

std::shared_ptr<InsufficientPowerScreen> JuceViewFactory::createInsufficientPowerScreen()
{
    auto screen = std::make_shared<InsufficientPowerView>();
    screen->setVisible(false);
    m_window->setScreen(MainContent::InsufficientPower, screen.get());
    return screen;
}

std::shared_ptr<DeviceControllerBase> JuceViewFactory::createDeviceController(const std::shared_ptr<Device>& device)
{
    return std::make_shared<DeviceController>(device);
}
