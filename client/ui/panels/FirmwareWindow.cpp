/*
 * Shows the firmware dialog and turns its button presses into listener calls. The power source
 * read at construction picks the first view state, and setViewState then swaps which message and
 * buttons are visible. Each button reports to FirmwareWindow::buttonClicked, which compares
 * addresses and calls updateNowClicked or quitClicked. The window neither runs the update nor
 * closes itself after a click; both are left to the listeners. It joins the desktop when shown and
 * leaves it when hidden.
 */
#include "client/ui/panels/FirmwareWindow.h"

#include "client/model/DeviceSettings.h"
#include "client/model/DeviceState.h"
#include "client/ui/foundation/UiConstants.h"

namespace {

namespace Layout = UiConstants::FirmwareWindow;

const juce::String kTitle = "Firmware Update Required";
constexpr int kWidth = 500;
constexpr int kHeight = 200;

// The face of a button, drawn once at twice the button's size.
juce::Image buttonFace(const juce::String& caption)
{
    // The image starts out cleared, so the corners outside the rounded rectangle stay transparent.
    // Everything drawn here is halved on screen: the 24-point caption appears at 12, the corner
    // radius of 2 at 1.
    juce::Image image(juce::Image::ARGB, 200, 60, true);
    juce::Graphics g(image);
    g.setColour(juce::Colour(0xffd8d8d8));
    g.fillRoundedRectangle(image.getBounds().toFloat(), 2.0f);
    g.setColour(juce::Colour(0xff2e2e2e));
    g.setFont(24.0f);
    g.drawText(caption, image.getBounds(), juce::Justification::centred, false);
    return image;
}

} // namespace

// The progress bar keeps a reference to m_progress, so that field must stay declared before the
// bar and live as long as it does. The window is still being constructed at this point; the view
// only stores its address and registers it as a button listener.
FirmwareWindow::FirmwareView::FirmwareView(FirmwareWindow& window, bool busPowered)
    : m_progressBar(m_progress)
    , m_window(&window)
{
    for (auto* label : {&m_updateMessage, &m_powerMessage})
    {
        label->setBorderSize(juce::BorderSize<int>(0));
        // Both messages share one rectangle, which works because setViewState shows at most one of
        // them.
        label->setBounds(UiConstants::boundsOf(Layout::kTextArea, Layout::kTextInset));
        addChildComponent(*label);
    }
    m_updateMessage.setText(UiConstants::kTextFirmwareUpdateRequired, juce::dontSendNotification);
    m_powerMessage.setText(UiConstants::kTextFirmwareInsufficientPower, juce::dontSendNotification);
    m_quit = makeButton(UiConstants::kTextQuit, UiConstants::boundsOf(Layout::kLeftButton));
    m_updateNow = makeButton(UiConstants::kTextUpdateNow, UiConstants::boundsOf(Layout::kRightButton));
    // This second "Quit" takes the place of "Update Now", so the two must not be visible together.
    m_powerQuit = makeButton(UiConstants::kTextQuit, UiConstants::boundsOf(Layout::kRightButton));
    m_progressBar.setBounds(UiConstants::boundsOf(Layout::kProgressBar));
    addChildComponent(m_progressBar);
    // Has to come after the buttons are made, because setViewState dereferences all three
    // pointers.
    setViewState(busPowered ? NotEnoughPower : UpdatePrompt);
}

FirmwareWindow::FirmwareView::~FirmwareView()
{
    // The buttons are held by shared pointers and could outlive the view if another owner kept
    // one, so the window is taken off their listener lists here.
    for (auto* button : {m_updateNow.get(), m_quit.get(), m_powerQuit.get()})
        button->removeListener(m_window);
}

std::shared_ptr<juce::ImageButton> FirmwareWindow::FirmwareView::makeButton(const juce::String& caption,
                                                                            juce::Rectangle<int> bounds)
{
    auto button = std::make_shared<juce::ImageButton>(caption);
    const auto face = buttonFace(caption);
    // Rescaling fits the double-size face into the button's bounds. The same face serves all three
    // states: plain at rest, under 20% white when hovered (0x33 of 0xff) and under 40% white when
    // pressed (0x66).
    button->setImages(false, true, true, face, 1.0f, juce::Colour(0x00ffffff), face, 1.0f, juce::Colour(0x33ffffff),
                      face, 1.0f, juce::Colour(0x66ffffff));
    button->addListener(m_window);
    button->setBounds(bounds);
    addChildComponent(*button);
    return button;
}

void FirmwareWindow::FirmwareView::setViewState(int state)
{
    for (juce::Component* component :
         {static_cast<juce::Component*>(&m_updateMessage), static_cast<juce::Component*>(&m_powerMessage),
          static_cast<juce::Component*>(m_updateNow.get()), static_cast<juce::Component*>(m_quit.get()),
          static_cast<juce::Component*>(m_powerQuit.get())})
        component->setVisible(false);
    // Everything has been hidden by now, so the branches below only need to show things, whichever
    // state came before.
    m_viewState = state;
    if (state == UpdatePrompt)
    {
        m_updateMessage.setVisible(true);
        m_updateNow->setVisible(true);
        m_quit->setVisible(true);
    }
    else if (state == NotEnoughPower)
    {
        m_powerMessage.setVisible(true);
        m_powerQuit->setVisible(true);
    }
}

// The view's argument reads m_state, not the parameter, which has been moved from by then. This
// relies on m_state being declared before m_view.
FirmwareWindow::FirmwareWindow(juce::Component* centreOn, std::shared_ptr<State> state)
    : juce::DialogWindow(kTitle, juce::Colour(0xff000000), false, false, 1.0f)
    , m_state(std::move(state))
    , m_centreOn(centreOn)
    , m_view(*this, m_state && m_state->isBusPowered())
{
    // Chosen while the window is off the desktop: choosing it for a window
    // already there recreates the window and brings it to the front, which
    // maps it on X11 although it is not visible. The window joins the
    // desktop when it is shown.
    setUsingNativeTitleBar(true);
    // The view is a member, so the window must not delete it; false keeps the window from taking
    // its size from the content.
    setContentNonOwned(&m_view, false);
    if (centreOn)
        centreAroundComponent(centreOn, kWidth, kHeight);
    else
        centreWithSize(kWidth, kHeight);
    // Sizing the window also lays out its content, so the view gets its full 500 x 200 afterwards.
    m_view.setSize(kWidth, kHeight);
    setVisible(false);
}

FirmwareWindow::~FirmwareWindow()
{
    // Detaches the view while it still exists, since members are destroyed before the base window.
    clearContentComponent();
}

// The order matters: the native window is created before showing and removed only after hiding.
// Repeated calls with the same value neither add nor remove it twice.
void FirmwareWindow::setVisible(bool shouldBeVisible)
{
    if (shouldBeVisible && !isOnDesktop())
        addToDesktop(getDesktopWindowStyleFlags());
    juce::DialogWindow::setVisible(shouldBeVisible);
    if (!shouldBeVisible && isOnDesktop())
        removeFromDesktop();
}

// Asked at each click, so a power mode that changed since the dialog was built counts. A
// bus-powered device passes in mode 1 or 2 and fails in any other, for example 0; without a state
// the answer is yes, in line with the constructor.
bool FirmwareWindow::mayUpdate() const
{
    if (!m_state || !m_state->isBusPowered())
        return true;
    const int mode = m_state->getPowerMode();
    return mode == 1 || mode == 2;
}

void FirmwareWindow::closeButtonPressed()
{
    call(&FirmwareUpdateViewListener::quitClicked);
}

void FirmwareWindow::buttonClicked(juce::Button* button)
{
    if (button == &m_view.getUpdateNowButton())
    {
        // A refused click reaches no listener and leaves the view as it is.
        if (mayUpdate())
            call(&FirmwareUpdateViewListener::updateNowClicked);
    }
    else if (button == &m_view.getQuitButton() || button == &m_view.getPowerQuitButton())
    {
        call(&FirmwareUpdateViewListener::quitClicked);
    }
}
