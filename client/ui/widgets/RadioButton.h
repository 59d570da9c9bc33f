#pragma once

// A row of mutually exclusive text options drawn as one segmented control.
// Each option is an invisible toggle button (so it takes focus, clicks and
// Enter/Space); the widget paints the row and reports the user's choice to
// its listeners.

#include "client/base/Listenable.h"
#include "client/ui/foundation/KeyMapper.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class RadioButtonListener
{
public:
    virtual ~RadioButtonListener() = default;
    virtual void radioButtonChanged(const juce::String& selectedText) = 0;
};

class RadioButton : public juce::Component,
                    public Listenable<RadioButtonListener>,
                    public juce::SettableTooltipClient,
                    public juce::Button::Listener
{
public:
    static constexpr int kRadioGroup = 1001;
    static constexpr juce::uint32 kDefaultSelectionColour = 0xfff5931d;

    explicit RadioButton(int optionWidth);
    ~RadioButton() override;

    // Called once, right after construction; selects the first option.
    void setOptions(const juce::StringArray& texts, const std::vector<juce::uint32>& selectionColours);
    // Shows `text` as selected; listeners hear of it only with a synchronous
    // notification.
    void setSelected(const juce::String& text, juce::NotificationType notification);
    const juce::String& getSelected() const { return m_selected; }
    const juce::StringArray& getOptions() const { return m_texts; }

    void setUpperCase(bool upperCase);
    void setTooltip(const juce::String& text) override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    juce::ToggleButton* getOptionButton(int index) const;

private:
    friend class juce::WeakReference<RadioButton>;

    juce::StringArray m_texts;
    juce::String m_selected;
    std::vector<juce::uint32> m_colours;
    std::vector<std::unique_ptr<juce::ToggleButton>> m_buttons;
    std::vector<std::unique_ptr<PressableKeyMapper>> m_keyMappers;
    int m_optionWidth;
    juce::Font m_font;
    bool m_upperCase = false;
    juce::WeakReference<RadioButton>::Master masterReference;
};
