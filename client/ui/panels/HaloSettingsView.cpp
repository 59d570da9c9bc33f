/*
 * Turns a click on one of three role swatches into a pick, and hovers in the picker into preview
 * calls to the listeners. The state of the pick is m_closeAction: colourButtonClicked creates it,
 * and endPick releases it, which runs closePicker through its destructor. A chosen colour and a
 * press outside the picker both end the pick that way and also call endPreview. Preview is a state
 * of its own, m_previewing, so that listeners hear changes rather than every hover.
 */
#include "client/ui/panels/HaloSettingsView.h"

#include "client/ui/foundation/UiConstants.h"

namespace {

struct RoleText
{
    const char* role;
    const char* tooltip;
    const char* pickerTemplate;
};

// The role strings must match the names given to m_roles in the constructor. The {} in
// pickerTemplate is not filled in here; the template goes to the picker whole.
const RoleText kRoleTexts[] = {
    {"Good", UiConstants::kTextHaloGood, "Set gain halo colour to {} when there is signal present"},
    {"Pre-clip", UiConstants::kTextHaloPreClip, "Set gain halo colour to {} when signal is almost clipping"},
    {"Clip", UiConstants::kTextHaloClipping, "Set gain halo colour to {} when signal is clipping"},
};

const RoleText* roleText(const juce::String& role)
{
    for (const auto& text : kRoleTexts)
        if (role == text.role)
            return &text;
    return nullptr;
}

constexpr float kRoleScale = 0.8f;
constexpr float kPickerScale = 0.6f;
constexpr int kSwatchSize = 32;

juce::ComponentAnimator& animator()
{
    return juce::Desktop::getInstance().getAnimator();
}

} // namespace

HaloSettingsView::HaloSettingsView(const juce::StringArray& colours) : m_roles({"Good", "Pre-clip", "Clip"})
{
    // Runs resized() while the swatch and label arrays are still empty, so its loop does nothing
    // yet; they get their bounds at the next size change.
    setSize(0, 130);
    // With true, the picker also hears the mouse events of its nested children.
    m_picker.addMouseListener(&m_picker, true);
    setLookAndFeel(&m_lookAndFeel);

    setTooltip(UiConstants::kTextHaloIntro);
    m_picker.setColours(colours, kPickerScale);

    m_title.setTooltip(getTooltip());
    m_title.setText(UiConstants::kTextGainHalos, juce::dontSendNotification);
    m_title.setFont(juce::Font(18.0f));
    m_title.setBorderSize(juce::BorderSize<int>(0));
    addAndMakeVisible(m_title);
    addChildComponent(m_picker);

    for (const auto& role : m_roles)
    {
        // Dereferenced below without a test, so a role added to m_roles needs a row in kRoleTexts
        // too.
        const auto* text = roleText(role);
        auto* swatch = m_roleSwatches.add(new HaloColourButton(role, kRoleScale, {}));
        swatch->addListener(this);
        swatch->getInnerButton().setTriggeredOnMouseDown(true);
        swatch->setTooltipTemplate(text->tooltip);
        addAndMakeVisible(swatch);

        auto* label = m_roleLabels.add(new juce::Label(role, role));
        // Copied from the swatch, so the swatch's template has to be set first.
        label->setTooltip(swatch->getTooltip());
        label->setFont(juce::Font(13.0f));
        label->setBorderSize(juce::BorderSize<int>(0));
        label->setJustificationType(juce::Justification::centredTop);
        addAndMakeVisible(label);
    }

    m_picker.addListener(this);
    m_picker.setAlpha(0.0f);
}

HaloSettingsView::~HaloSettingsView()
{
    for (auto* swatch : m_roleSwatches)
        swatch->removeListener(this);
    m_picker.removeListener(this);
    juce::Desktop::getInstance().removeGlobalMouseListener(this);
    // Detached here because m_lookAndFeel is destroyed before the Component base and before the
    // swatches and labels that inherit it.
    setLookAndFeel(nullptr);
    // Releasing a pick still under way runs closePicker, which starts new animations, so the
    // cancellations have to come after this.
    m_closeAction.reset();
    // The close sequence animates components that go with this view.
    animator().cancelAnimation(&m_picker, false);
    for (auto* swatch : m_roleSwatches)
        animator().cancelAnimation(swatch, false);
    for (auto* label : m_roleLabels)
        animator().cancelAnimation(label, false);
    m_picker.removeMouseListener(&m_picker);
}

HaloColourButton* HaloSettingsView::getRoleSwatch(const juce::String& role) const
{
    for (auto* swatch : m_roleSwatches)
        if (swatch->getName() == role)
            return swatch;
    return nullptr;
}

juce::Label* HaloSettingsView::getRoleLabel(const juce::String& role) const
{
    for (auto* label : m_roleLabels)
        if (label->getName() == role)
            return label;
    return nullptr;
}

// A role without a swatch is ignored.
void HaloSettingsView::setRoleColour(const juce::String& role, const juce::String& colour)
{
    if (auto* swatch = getRoleSwatch(role))
        swatch->setColourName(colour);
}

void HaloSettingsView::setAvailableColours(const juce::StringArray& colours)
{
    m_picker.setColours(colours, kPickerScale);
}

// Each role gets a third of the width, its label directly above its swatch. At 300 x 130 a column
// is 100 wide: the middle swatch sits at x = 100 + 50 - 16 = 134, y = 76, and its label spans y 54
// to 76.
void HaloSettingsView::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int column = w / 3;
    for (int i = 0; i < m_roleSwatches.size(); ++i)
    {
        m_roleSwatches[i]->setBounds(i * column + column / 2 - kSwatchSize / 2, h - 54, kSwatchSize, kSwatchSize);
        m_roleLabels[i]->setBounds(i * column, h - 76, column, 22);
    }
    m_title.setBounds(24, 22, w - 48, 22);
}

void HaloSettingsView::colourButtonClicked(HaloColourButton* button)
{
    // A second click during a pick would change m_editedRole under the open picker, so it is
    // dropped.
    if (m_closeAction || button == nullptr)
        return;
    m_editedRole = button->getName();
    m_picker.setSelectedColour(button->getColourName());
    if (const auto* text = roleText(m_editedRole))
        m_picker.setTooltipTemplate(text->pickerTemplate);

    // The picker grows out of the clicked swatch. Starting there also matters to mouseDown, which
    // ignores presses inside the picker: the press that opened it cannot count as one outside.
    m_picker.setBounds(button->getBounds());
    // From the left edge of the first swatch to the right edge of the last: x 34 to 266 in a panel
    // 300 wide.
    const auto span = m_roleSwatches.getFirst()->getBounds().getUnion(m_roleSwatches.getLast()->getBounds());
    animator().animateComponent(&m_picker, span, 1.0f, 300, false, 0.8, 0.0);
    for (auto* swatch : m_roleSwatches)
        animator().fadeOut(swatch, 250);
    // The edited role's label stays, to show which role the picker is for.
    for (auto* label : m_roleLabels)
        if (label->getName() != m_editedRole)
            animator().fadeOut(label, 250);
    m_closeAction = std::make_unique<CloseAction>([this] { closePicker(); });
    // A click anywhere else ends the pick: the view hears every mouse event
    // while it lasts. JUCE follows a desktop listener by polling the pointer,
    // so the view listens only while a pick is under way.
    juce::Desktop::getInstance().addGlobalMouseListener(this);
}

// Harmless without a pick: a press on the view itself also leads here, and resetting an empty
// m_closeAction runs nothing.
void HaloSettingsView::endPick()
{
    juce::Desktop::getInstance().removeGlobalMouseListener(this);
    m_closeAction.reset();
}

void HaloSettingsView::closePicker()
{
    // The picker shrinks back into the swatch it came from, fading to nothing while the swatches
    // and labels return.
    if (auto* swatch = getRoleSwatch(m_editedRole))
        animator().animateComponent(&m_picker, swatch->getBounds(), 0.0f, 300, false, 0.8, 0.0);
    for (auto* swatch : m_roleSwatches)
        animator().fadeIn(swatch, 300);
    for (auto* label : m_roleLabels)
        animator().fadeIn(label, 300);
}

void HaloSettingsView::colourButtonStateChanged(HaloColourButton*)
{
    // Hovering a role swatch only enlarges it.
}

void HaloSettingsView::colourHovered(const juce::String& colour)
{
    // Only an open picker previews: one closing after a pick still reports
    // hovers (and full opacity) while it shrinks under the pointer.
    if (!isPicking() || m_picker.getAlpha() < 1.0f)
        return;
    previewColour(colour);
}

// Hovering Red, Red, Blue and then leaving sends mode on, Red, Blue, mode off. The remembered
// colour is cleared on entry, so a new preview reports its first colour even if the last one ended
// on the same.
void HaloSettingsView::previewColour(const juce::String& colour)
{
    if (!m_previewing)
    {
        m_previewing = true;
        m_previewedColour.clear();
        call(&HaloSettingsViewListener::previewModeChanged, true);
    }
    if (colour == m_previewedColour)
        return;
    m_previewedColour = colour;
    call(&HaloSettingsViewListener::previewColourChanged, colour);
}

void HaloSettingsView::endPreview()
{
    if (!m_previewing)
        return;
    m_previewing = false;
    m_previewedColour.clear();
    call(&HaloSettingsViewListener::previewModeChanged, false);
}

void HaloSettingsView::colourChosen(const juce::String& colour)
{
    // Clicks count only once the picker is fully opaque, so one made while it is still opening
    // chooses nothing.
    if (!isPicking() || m_picker.getAlpha() < 1.0f)
        return;
    // Sent while m_editedRole still names this pick's role, and before preview mode goes off.
    call(&HaloSettingsViewListener::meterColourChosen, m_editedRole, colour);
    endPreview();
    endPick();
}

void HaloSettingsView::pickerAlphaChanged()
{
    // Fully open: the device previews the role's current colour.
    if (m_picker.getAlpha() == 1.0f)
        colourHovered(m_picker.getHoveredColour());
}

void HaloSettingsView::mouseDown(const juce::MouseEvent& event)
{
    if (m_picker.getScreenBounds().contains(event.getScreenPosition()))
        return;
    // Ending the pick first makes isPicking() false, so a hover reported while the picker closes
    // cannot start the preview again.
    endPick();
    endPreview();
}

void HaloSettingsView::mouseWheelMove(const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel)
{
    // During a pick, wheel events of other components arrive here too. The base class hands an
    // event on to the parent, so passing those along would scroll this view's parent from
    // elsewhere.
    if (event.eventComponent == this)
        SettingsPanel::mouseWheelMove(event, wheel);
}
