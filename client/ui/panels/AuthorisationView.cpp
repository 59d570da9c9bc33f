/*
 * Shows one row per approval request in a vertical stack under a title. update() matches the
 * number of rows to the requests, fills each by index and lays the panel out; a row turns button
 * clicks into calls on the view's listeners, with the host name and pair id it last showed. The
 * panel sets its own height from its content and keeps the width it was given.
 */
#include "client/ui/panels/AuthorisationView.h"

namespace {

constexpr int kRowHeight = 22;
constexpr int kRemoveWidth = 20;
constexpr int kRemoveHeight = 18;

} // namespace

AuthRequestRow::AuthRequestRow(AuthorisationView& owner) : m_owner(&owner)
{
    m_hostName.setBorderSize(juce::BorderSize<int>(0));
    m_hostName.setFont(juce::Font(12.0f));
    m_hostName.setJustificationType(juce::Justification::centredLeft);
    addAndMakeVisible(m_hostName);
    m_approve.setButtonText("Approve");
    addAndMakeVisible(m_approve);
    m_remove.setButtonText("x");
    addChildComponent(m_remove);
    m_approve.addListener(this);
    m_remove.addListener(this);
    // Nested children are included, so entering or leaving the label and the buttons reaches
    // mouseEnter() and mouseExit() too.
    addMouseListener(this, true);
    setSize(0, kRowHeight);
}

AuthRequestRow::~AuthRequestRow()
{
    removeMouseListener(this);
    m_approve.removeListener(this);
    m_remove.removeListener(this);
}

void AuthRequestRow::show(const AuthRequestData& request)
{
    const bool approved = request.authorised == 1;
    m_approve.setToggleState(approved, juce::dontSendNotification);
    m_approve.setButtonText(approved ? "Reject" : "Approve"); // repaints only on a change
    // A new button text changes the button's width but not the row's size, so the layout has to be
    // run by hand.
    resized();
    m_hostName.setText(request.hostName, juce::dontSendNotification);
    m_pairId = request.pairId;
}

void AuthRequestRow::resized()
{
    m_remove.changeWidthToFitText();
    m_remove.setBounds(0, 2, kRemoveWidth, kRemoveHeight);
    m_approve.changeWidthToFitText(getHeight());
    m_approve.setTopLeftPosition(getWidth() - m_approve.getWidth(), 0);
    const int left = m_remove.getRight() + 5;
    m_hostName.setBounds(left, 0, juce::jmax(0, m_approve.getX() - left), getHeight());
}

void AuthRequestRow::mouseEnter(const juce::MouseEvent&)
{
    m_remove.setVisible(true);
}

void AuthRequestRow::mouseExit(const juce::MouseEvent&)
{
    m_remove.setVisible(false);
}

void AuthRequestRow::buttonClicked(juce::Button* button)
{
    const std::string hostName = m_hostName.getText().toStdString();
    if (button == &m_approve)
    {
        // show() set the toggle state from the approval, so a click on an approved row asks for
        // its rejection.
        if (m_approve.getToggleState())
            m_owner->call(&AuthorisationViewListener::rejectClicked, hostName, m_pairId);
        else
            m_owner->call(&AuthorisationViewListener::approveClicked, hostName, m_pairId);
    }
    else if (button == &m_remove)
    {
        m_owner->call(&AuthorisationViewListener::removeClicked, hostName, m_pairId);
    }
}

AuthorisationView::AuthorisationView() : m_stack(StackContainer::Vertical)
{
    m_stack.setFitToContent(true);
    m_stack.setSpacing(5);
    addAndMakeVisible(m_stack);
    m_title.setText("Remote Devices", juce::dontSendNotification);
    m_title.setBorderSize(juce::BorderSize<int>(0));
    m_title.setFont(juce::Font(18.0f));
    addAndMakeVisible(m_title);
    layOut();
}

AuthorisationView::~AuthorisationView()
{
    for (const auto& row : m_rows)
        m_stack.removeChildComponent(row.get());
}

void AuthorisationView::update(const std::vector<AuthRequestData>& requests)
{
    // Existing rows are reused and only the difference is added or removed, so a row may stand for
    // another request after an update.
    while (m_rows.size() < requests.size())
    {
        auto row = std::make_shared<AuthRequestRow>(*this);
        row->setVisible(true);
        m_stack.addAndMakeVisible(*row);
        m_rows.push_back(std::move(row));
    }
    while (m_rows.size() > requests.size())
    {
        m_stack.removeChildComponent(m_rows.back().get());
        m_rows.pop_back();
    }
    for (std::size_t i = 0; i < requests.size(); ++i)
        m_rows[i]->show(requests[i]);
    layOut();
}

void AuthorisationView::resized()
{
    layOut();
}

void AuthorisationView::layOut()
{
    const int width = getWidth();
    m_title.setBounds(24, 22, juce::jmax(0, width - 24), 22);
    // The zero height is only a start: the change of bounds lays the stack out and it grows to fit
    // its rows. Two rows make it 54 high, from 48 to 102, and the panel 124.
    m_stack.setBounds(24, m_title.getBottom() + 4, juce::jmax(0, width - 48), 0);
    // No requests: the panel takes no room on the page, title included.
    const int height = m_rows.empty() ? 0 : m_stack.getBottom() + 22;
    // setSize() leads back here through resized(); the height depends only on the rows, so the
    // second pass finds it equal and ends.
    if (getHeight() != height)
        setSize(width, height);
}
