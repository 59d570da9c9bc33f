/*
 * Lays out a title above a scrolling row of strips, with a selector panel that slides in from the
 * right edge. The add button and a plain background click both end in toggleSelectorPanel(), which
 * flips m_panelOpen and animates the panel and viewport. resized() places the same parts at once
 * from that flag, so the two must agree on the end positions. The panel belongs to the caller and
 * must outlive this view, whose destructor still calls it.
 */
#include "client/ui/device/FaderBankView.h"

#include <algorithm>

namespace {

const juce::Colour kOutline(0xff676767);

} // namespace

juce::Image FaderBankView::addButtonImage()
{
    // Twice the button's 40 by 300 in each direction; the button scales it down.
    juce::Image image(juce::Image::ARGB, 80, 600, true);
    juce::Graphics g(image);
    // A tab: square on the left, rounded on the right.
    juce::Path tab;
    tab.addRoundedRectangle(0.5f, 0.5f, 79.0f, 599.0f, 2.0f, 2.0f, false, true, false, true);
    g.setColour(kOutline);
    g.strokePath(tab, juce::PathStrokeType(2.0f));
    g.setFont(juce::Font(30.0f));
    g.drawText("+", image.getBounds(), juce::Justification::centred);
    return image;
}

FaderBankView::FaderBankView(const std::string& title, juce::Component& selectorPanel)
    : m_panel(selectorPanel)
    , m_addButton(std::make_shared<juce::ImageButton>())
{
    m_viewport.setScrollBarThickness(10);
    m_viewport.setViewedComponent(&m_row, false);
    addAndMakeVisible(m_viewport);

    const auto titleText = juce::String::fromUTF8(title.c_str());
    m_title.setText(titleText, juce::dontSendNotification);
    m_title.setFont(
        juce::Font(juce::Font::getDefaultSansSerifFontName(), 13.0f, juce::Font::plain).withTypefaceStyle("Light"));
    addAndMakeVisible(m_title);
    setTitle(titleText);

    addAndMakeVisible(m_panel);
    // With true, events from the panel's nested children arrive too; mouseUp() tells them apart by
    // eventComponent.
    m_panel.addMouseListener(this, true);

    const auto image = addButtonImage();
    // One image serves all three states: hovering fills its shape with white, pressing with
    // slightly see-through white.
    m_addButton->setImages(false, true, false, image, 1.0f, juce::Colours::transparentBlack, image, 1.0f,
                           juce::Colour(0xffffffff), image, 1.0f, juce::Colour(0xccffffff));
    m_addButton->setSize(kAddButtonWidth, kPanelHeight);
    m_addButton->setTooltip("Add input(s) to the mixer");
    m_addButton->addListener(this);
    m_row.addAndMakeVisible(*m_addButton);
}

FaderBankView::~FaderBankView()
{
    m_addButton->removeListener(this);
    m_panel.removeMouseListener(this);
    // m_row is a member, so it is detached here and not deleted by the viewport.
    m_viewport.setViewedComponent(nullptr, false);
}

void FaderBankView::addStrip(juce::Component& strip)
{
    // Taking the button out and adding it again keeps it last in the child order. Removal does not
    // delete it, as m_addButton holds it.
    m_row.removeChildComponent(m_addButton.get());
    m_row.addAndMakeVisible(strip);
    m_row.addAndMakeVisible(*m_addButton);
}

int FaderBankView::panelX() const
{
    // At width 800 this gives 600 open and 800 closed; at width 150 the open panel starts at 0,
    // not -50.
    return m_panelOpen ? std::max(getWidth() - kPanelWidth, 0) : getWidth();
}

void FaderBankView::resized()
{
    const int w = getWidth();
    const int t = std::min(getHeight(), 25);
    m_title.setBounds(0, 0, w, t);
    const int p = panelX();
    const int panelWidth = m_panelOpen && w < kPanelWidth ? w : kPanelWidth;
    m_panel.setBounds(p, t, panelWidth, kPanelHeight);
    const int s = std::max(p - 5, 0);
    m_row.setBounds(0, 0, s, kPanelHeight);
    // The extra 10 is the scroll bar's thickness, which leaves the strips their full height.
    m_viewport.setBounds(0, t, s, kPanelHeight + 10);
}

void FaderBankView::toggleSelectorPanel()
{
    // Flipped first, since the target, duration and speeds below follow the new state.
    m_panelOpen = !m_panelOpen;
    const int x = m_panelOpen ? getWidth() - kPanelWidth : getWidth();
    auto& animator = juce::Desktop::getInstance().getAnimator();
    const int duration = m_panelOpen ? 300 : 250;
    // Opening starts fast and slows to a stop; closing starts from rest and speeds up.
    const double startSpeed = m_panelOpen ? 0.8 : 0.0;
    const double endSpeed = m_panelOpen ? 0.0 : 0.4;
    animator.animateComponent(&m_panel, m_panel.getBounds().withX(std::max(x, 0)), m_panel.getAlpha(), duration, false,
                              startSpeed, endSpeed);
    // The right edge ends 5 short of the panel, as in resized(): at width 800, 595 open and 795
    // closed.
    const auto viewport = m_viewport.getBounds();
    animator.animateComponent(&m_viewport, viewport.withWidth(std::max(x - 5 - viewport.getX(), 0)),
                              m_viewport.getAlpha(), duration, false, startSpeed, endSpeed);
}

void FaderBankView::mouseUp(const juce::MouseEvent& event)
{
    // Only a plain click on the bank's own background closes the panel.
    if (m_panelOpen && event.eventComponent == this && !event.mouseWasDraggedSinceMouseDown())
        toggleSelectorPanel();
}

void FaderBankView::buttonClicked(juce::Button* button)
{
    if (button == m_addButton.get())
        toggleSelectorPanel();
}
