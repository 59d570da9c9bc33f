#pragma once

// The mixer input selector: the side panel of a fader bank listing the
// bank's inputs by type, a row per pair with a button for each input and one
// for the pair as a stereo channel. A lit button means the input (or pair)
// has a mixer channel; a click asks for it to be added or removed.

#include "client/base/Listenable.h"
#include "client/ui/layout/GridContainer.h"
#include "client/ui/layout/StackContainer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class MixerConfigViewListener
{
public:
    virtual ~MixerConfigViewListener() = default;
    // index: the input's position in the controller's list (for a pair, its
    // first input's).
    virtual void mixerInputToggled(int index, bool stereo) = 0;
    virtual void closeClicked() = 0;
};

class MixerInputButton : public juce::ToggleButton
{
public:
    MixerInputButton(const juce::String& text, bool firstRow, bool leftColumn, bool lastRow, bool rightColumn);

    void setAvailable(bool available);
    bool isAvailable() const { return m_available; }
    bool isFirstRow() const { return m_firstRow; }
    bool isLeftColumn() const { return m_leftColumn; }
    bool isLastRow() const { return m_lastRow; }
    bool isRightColumn() const { return m_rightColumn; }

    // The text colour: darker (channels / 1.4) when the input is unavailable.
    static juce::Colour textColour(bool on, bool available);

protected:
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

private:
    bool m_firstRow = false;
    bool m_leftColumn = false;
    bool m_lastRow = false;
    bool m_rightColumn = false;
    bool m_available = false;
};

class MixerInputConfigView : public juce::Component,
                             public juce::SettableTooltipClient,
                             public juce::Button::Listener,
                             public Listenable<MixerConfigViewListener>
{
public:
    // (on, available) of one button.
    using ButtonState = std::pair<bool, bool>;

    MixerInputConfigView();
    ~MixerInputConfigView() override;

    // A titled group of `count` inputs whose list indices start at
    // `firstIndex`. A row whose second input does not exist (an odd count)
    // holds only the first input's button.
    void addGroup(const std::string& title, int count, int firstIndex);
    void updateButtons(const std::vector<ButtonState>& singles, const std::vector<ButtonState>& pairs);
    void setSpacesRemaining(int spaces);
    static juce::String spacesRemainingText(int spaces);

    const std::vector<std::shared_ptr<juce::Label>>& getTitles() const { return m_titles; }
    const std::vector<std::shared_ptr<juce::Button>>& getSingleButtons() const { return m_singleButtons; }
    const std::vector<std::shared_ptr<juce::Button>>& getPairButtons() const { return m_pairButtons; }
    StackContainer& getList() { return m_list; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;
    void mouseUp(const juce::MouseEvent& event) override;

private:
    std::shared_ptr<juce::Button> makeButton(const juce::String& text, bool firstRow, bool leftColumn, bool lastRow,
                                             bool rightColumn, int index, bool stereo);

    juce::Viewport m_viewport;
    StackContainer m_list;
    std::vector<std::shared_ptr<juce::Label>> m_titles;
    std::vector<std::shared_ptr<juce::Button>> m_singleButtons;
    std::vector<std::shared_ptr<juce::Button>> m_pairButtons;
    std::vector<std::shared_ptr<GridContainer>> m_rows;
    std::vector<std::shared_ptr<juce::Component>> m_spacers;
    std::map<juce::Button*, std::pair<int, bool>> m_buttonMap;
};
