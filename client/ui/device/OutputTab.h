/*
 * Declares an output strip together with the two interfaces it depends on: a listener that
 * receives the user's actions and a manager that knows the strip's place among its neighbours. The
 * strip keeps only display state. Values enter through the setters, and clicks, edits and drags go
 * out through the listener. A strip is hidden by giving it a height of 0, so layout code can go on
 * treating it as a normal child.
 */
#pragma once

// One output on the output routing page: icon, name, nickname, the source
// with its menu, a gain fader with a transient read-out, two meters and the
// MUTE, DIM and STEREO buttons. The tab reports the user's actions; its
// controller writes them to the model and pushes the echoes back.

#include "client/base/Listenable.h"
#include "client/ui/foundation/UiConstants.h"
#include "client/ui/widgets/Meter.h"
#include "client/ui/widgets/SmartFader.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

class OutputTab;

// Receives what the user asked for. The bool of the mute, link and dim calls is the button's state
// after the click.
class OutputTabListener
{
public:
    virtual ~OutputTabListener() = default;
    virtual void tabClicked() = 0;
    virtual void nicknameChanged(const std::string& text) = 0;
    // sourceId is the id of the chosen SourceMenuEntry, passed on unchanged; the two mix items
    // arrive through assignMixChosen() instead.
    virtual void sourceChosen(int sourceId) = 0;
    virtual void assignMixChosen(bool withTalkback) = 0;
    // A whole number of dB from the fader table, between 0 and -127.
    virtual void gainChanged(float db) = 0;
    virtual void muteClicked(bool on) = 0;
    virtual void linkClicked(bool on) = 0;
    virtual void dimClicked(bool on) = 0;
};

// Tells a tab whether it is at either end of the list, which decides its round corners. The tab
// asks again on every paint, so answers should be quick and current.
class OutputTabVisibilityManager
{
public:
    virtual ~OutputTabVisibilityManager() = default;
    virtual bool isFirstTab(OutputTab* tab) = 0;
    virtual bool isLastTab(OutputTab* tab) = 0;
};

// One entry of the source menu: an input by its control id.
struct SourceMenuEntry
{
    std::string text;
    // Returned by the popup menu as its result, where 0 means no choice, so a selectable entry
    // needs another value.
    int id = 0;
    bool enabled = false;
};

class OutputTab : public juce::Component,
                  public Listenable<OutputTabListener>,
                  public juce::Label::Listener,
                  public juce::Slider::Listener,
                  public juce::Button::Listener,
                  public juce::SettableTooltipClient,
                  public juce::Timer
{
public:
    static constexpr int kWidth = UiConstants::OutputTab::kWidth;
    static constexpr int kHeight = UiConstants::OutputTab::kHeight;
    static constexpr int kNicknameMaxLength = 11;
    // Menu ids for the two mix choices. sourceMenuItemChosen() tests for them before treating a
    // result as a source, so no source may use these values.
    static constexpr int kMixItem = -100;
    static constexpr int kMixTalkbackItem = -101;
    static constexpr int kReadoutMilliseconds = 1800;

    // The attenuation in dB of each fader position (0 top, 255 bottom).
    static const std::array<int, 256> kFaderTable;
    // The fader position that shows a gain; the gain of a fader position.
    static int positionForGain(float db);
    static float gainForPosition(int position);

    // The tab's icon with an invisible toggle button over its whole area, which makes the picture
    // clickable and carries the selected state.
    class OutputTabSelectorComponent : public juce::ImageComponent
    {
    public:
        explicit OutputTabSelectorComponent(OutputTab& tab);
        juce::ToggleButton& getButton() { return m_button; }
        void resized() override;

    private:
        OutputTab& m_tab;
        juce::ToggleButton m_button;
    };

    explicit OutputTab(OutputTabVisibilityManager* visibility);
    ~OutputTab() override;

    void setSelected(bool selected);
    void setOutputName(const std::string& name);
    void setSourceName(const std::string& name);
    void setNickname(const std::string& nickname);
    void setMute(bool on);
    void setDim(bool on);
    void setDimVisible(bool visible);
    void setLinkVisible(bool visible);
    void setStereo(bool stereo);
    void setHidden(bool hidden);
    void setLevels(float left, float right);
    void setGain(float db);
    void setHardwareControlled(bool controlled);
    void setFaderThumb(int groupIndex, bool hardwareControlled);
    void setIcon(int iconType, bool sourcedFromMix);
    void setSourceMenu(const std::vector<SourceMenuEntry>& playback, const std::vector<SourceMenuEntry>& hardware,
                       bool mixAvailable, bool talkbackAvailable);
    void hideFader();
    void updateTooltips();
    void rebuildButtonFaces();
    // The source menu's choice, as the menu's callback reports it.
    void sourceMenuItemChosen(int itemId);

    bool isSelected() const { return m_selected; }
    bool isStereo() const { return m_stereo; }
    // Derived from the height, so anything that resizes the tab to 0 hides it as well.
    bool isHidden() const { return getHeight() == 0; }
    const std::string& getOutputName() const { return m_outputName; }
    SmartFader& getFader() { return m_fader; }
    Meter& getLeftMeter() { return m_leftMeter; }
    Meter& getRightMeter() { return m_rightMeter; }
    juce::Label& getNameLabel() { return m_nameLabel; }
    juce::Label& getNicknameLabel() { return m_nicknameLabel; }
    juce::Label& getSourceLabel() { return m_sourceLabel; }
    juce::Label& getGainReadout() { return m_gainReadout; }
    juce::Button& getSourceButton() { return *m_sourceButton; }
    // The button references are valid once the constructor has run, as rebuildButtonFaces()
    // creates the buttons there and does not replace them later.
    juce::Button& getMuteButton() { return *m_muteButton; }
    juce::Button& getLinkButton() { return *m_linkButton; }
    juce::Button& getDimButton() { return *m_dimButton; }
    juce::PopupMenu& getSourceMenu() { return m_sourceMenu; }
    OutputTabSelectorComponent& getSelector() { return m_selector; }
    float getLastGain() const { return m_lastGain; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void mouseUp(const juce::MouseEvent& event) override;
    void timerCallback() override;
    void labelTextChanged(juce::Label* label) override;
    void editorShown(juce::Label* label, juce::TextEditor& editor) override;
    void sliderValueChanged(juce::Slider* slider) override;
    void buttonClicked(juce::Button* button) override;

private:
    friend class OutputTabSelectorComponent;
    void selectorClicked();
    void showSourceMenu();

    // Not owned and possibly null, in which case the tab counts as neither first nor last.
    // Otherwise it must outlive the tab's use of it.
    OutputTabVisibilityManager* m_visibility = nullptr;
    bool m_selected = false;
    juce::Label m_nameLabel;
    juce::Label m_nicknameLabel;
    std::shared_ptr<juce::ImageButton> m_sourceButton;
    juce::Label m_sourceLabel;
    // Holds negated table positions from -255 to 0, not dB; use gainForPosition() to convert.
    SmartFader m_fader;
    Meter m_leftMeter;
    Meter m_rightMeter;
    std::shared_ptr<juce::ImageButton> m_muteButton;
    std::shared_ptr<juce::ImageButton> m_linkButton;
    std::shared_ptr<juce::ImageButton> m_dimButton;
    juce::PopupMenu m_sourceMenu;
    OutputTabSelectorComponent m_selector;
    std::string m_outputName;
    bool m_stereo = false;
    // The position for which setHidden() last rebuilt the button faces, kept to avoid redrawing
    // them on every call.
    bool m_lastTab = false;
    juce::Label m_gainReadout;
    // The gain most recently passed to setGain(). With this start value, a first gain of -128 dB
    // brings up no read-out.
    float m_lastGain = -128.0f;
};
