#pragma once

// The "Gain Halos" panel: one swatch per meter role ("Good", "Pre-clip",
// "Clip") in the role's current colour. Clicking a role opens a picker of
// the offered colours over the role swatches; hovering a colour previews it
// on the device's halos, clicking it chooses it, and a click anywhere else
// closes the picker.

#include "client/base/Listenable.h"
#include "client/ui/panels/HaloColourPicker.h"
#include "client/ui/panels/HaloSettingsLookAndFeel.h"
#include "client/ui/panels/SettingsPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class HaloSettingsViewListener
{
public:
    virtual ~HaloSettingsViewListener() = default;
    virtual void meterColourChosen(const juce::String& role, const juce::String& colour) = 0;
    virtual void previewColourChanged(const juce::String& colour) = 0;
    virtual void previewModeChanged(bool enabled) = 0;
};

class HaloSettingsView : public SettingsPanel,
                         public Listenable<HaloSettingsViewListener>,
                         public juce::SettableTooltipClient,
                         public HaloColourButtonListener,
                         public HaloColourPickerListener
{
public:
    explicit HaloSettingsView(const juce::StringArray& colours);
    ~HaloSettingsView() override;

    void setRoleColour(const juce::String& role, const juce::String& colour);
    void setAvailableColours(const juce::StringArray& colours);

    void resized() override;
    // While a pick is under way the view hears every mouse event of the
    // application: a click outside the picker ends the pick.
    void mouseDown(const juce::MouseEvent& event) override;
    void mouseWheelMove(const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel) override;

    void colourButtonClicked(HaloColourButton* button) override;
    void colourButtonStateChanged(HaloColourButton* button) override;
    void colourChosen(const juce::String& colour) override;
    void colourHovered(const juce::String& colour) override;
    void pickerAlphaChanged() override;

    // A pick is under way (the picker is open or opening).
    bool isPicking() const { return m_closeAction != nullptr; }
    const juce::String& getEditedRole() const { return m_editedRole; }
    // Whether the device was last told to preview (and which colour).
    bool isPreviewing() const { return m_previewing; }
    HaloColourPicker& getPicker() { return m_picker; }
    HaloColourButton* getRoleSwatch(const juce::String& role) const;
    juce::Label* getRoleLabel(const juce::String& role) const;
    juce::Label& getTitle() { return m_title; }

private:
    // Runs the close sequence when it is released.
    class CloseAction
    {
    public:
        explicit CloseAction(std::function<void()> close) : m_close(std::move(close)) {}
        ~CloseAction() { m_close(); }

    private:
        std::function<void()> m_close;
    };

    void closePicker();
    // The pick is over: the picker closes and the view stops hearing the
    // application's mouse events.
    void endPick();
    // Tell the listeners only what changes the device's preview: preview
    // mode once on entering and once on leaving, a colour once per change.
    void previewColour(const juce::String& colour);
    void endPreview();

    juce::StringArray m_roles;
    juce::Label m_title;
    juce::OwnedArray<juce::Label> m_roleLabels;
    juce::OwnedArray<HaloColourButton> m_roleSwatches;
    HaloColourPicker m_picker;
    juce::String m_editedRole;
    HaloSettingsLookAndFeel m_lookAndFeel;
    std::unique_ptr<CloseAction> m_closeAction;
    bool m_previewing = false;
    juce::String m_previewedColour;
};
