#include "client/ui/screens/MainWindow.h"

#include "client/base/ProductInfo.h"
#include "client/ui/foundation/CommandManager.h"
#include "client/ui/foundation/ViewController.h"
#include "client/ui/screens/WindowSizeHints.h"
#include "client/ui/widgets/Meter.h"
#include "client/ui/widgets/MeterManager.h"

#include <algorithm>

MainWindow::MainWindow()
    : juce::DocumentWindow(ProductInfo::kName, juce::Colour(0xff1c1c1c),
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, false)
{
    // The title bar and resizability are chosen while the window is off the
    // desktop: choosing either for a window already there rebuilds its
    // desktop window and brings it to the front, which on X11 maps it,
    // visible or not, so a first window would flash up and go. The window
    // joins the desktop once, when it is shown.
    setUsingNativeTitleBar(true);
    setResizable(true, true);
    setResizeLimits(kDefaultWidth, kDefaultHeight, kMaximumWidth, kMaximumHeight);
    centreWithSize(kDefaultWidth, kDefaultHeight);
    // Key presses anywhere in the window are matched against the shortcuts.
    addKeyListener(CommandManager::getInstance().getKeyMappings());
    addToDesktop();
    // Joining the desktop wrote the size hints with the size alone.
    restoreWindowSizeLimits(*this);
    setVisible(true);
    // In front and active from the start, keys included, as the rebuilt
    // window was brought there before.
    toFront(true);
}

MainWindow::~MainWindow()
{
    if (CommandManager::exists())
        removeKeyListener(CommandManager::getInstance().getKeyMappings());
    clearContentComponent();
}

void MainWindow::resized()
{
    juce::DocumentWindow::resized();
    if (auto* content = getContentComponent())
    {
        const int wider = std::max(kDefaultWidth - getWidth(), 0);
        const int taller = std::max(kDefaultHeight - getHeight(), 0);
        if (wider > 0 || taller > 0)
            content->setSize(content->getWidth() + wider, content->getHeight() + taller);
    }
    restoreWindowSizeLimits(*this);
}

void MainWindow::moved()
{
    juce::DocumentWindow::moved();
    restoreWindowSizeLimits(*this);
}

void MainWindow::lookAndFeelChanged()
{
    // Joins the desktop again, and gives the peer JUCE's own limits.
    juce::DocumentWindow::lookAndFeelChanged();
    restoreWindowSizeLimits(*this);
}

void MainWindow::paintOverChildren(juce::Graphics& g)
{
    juce::DocumentWindow::paintOverChildren(g);
    const juce::uint32 now = juce::Time::getApproximateMillisecondCounter();
    if (m_lastPaintMs == 0 || now - m_lastPaintMs > kImageRestMs)
        restoreWindowSizeLimits(*this);
    m_lastPaintMs = now == 0 ? 1 : now;
}

void MainWindow::closeButtonPressed()
{
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        application->systemRequestedQuit();
}

void MainWindow::setScreen(MainContent content, juce::Component* screen)
{
    m_screens[content] = screen;
}

void MainWindow::showContent(MainContent content, DeviceControllerBase* device, bool resizeToFit)
{
    juce::Component* component = nullptr;
    if (content == MainContent::Device)
    {
        if (auto* controller = dynamic_cast<ViewController*>(device))
            component = controller->getView();
    }
    else if (const auto found = m_screens.find(content); found != m_screens.end())
    {
        component = found->second;
    }
    if (component != nullptr && getContentComponent() != component)
        setContentNonOwned(component, resizeToFit);
}

void MainWindow::removeMenuBar()
{
    setMenuBar(nullptr);
}

bool MainWindow::isShowing() const
{
    return juce::DocumentWindow::isShowing();
}

void MainWindow::grabFocus()
{
    grabKeyboardFocus();
}

void MainWindow::clearMeterClips()
{
    MeterManager::clearAllClips();
}
