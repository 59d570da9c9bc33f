#pragma once

// The modal dialog that offers a required firmware update: "Update Now" and
// "Quit" with the update prompt, a single "Quit" with the explanation when a
// bus-powered device lacks the power for an update, and a progress bar while
// the update runs.

#include "client/base/Listenable.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class State;

class FirmwareUpdateViewListener
{
public:
    virtual ~FirmwareUpdateViewListener() = default;
    virtual void updateNowClicked() = 0;
    virtual void quitClicked() = 0;
};

class FirmwareWindow : public juce::DialogWindow,
                       public Listenable<FirmwareUpdateViewListener>,
                       public juce::Button::Listener
{
public:
    // The view states.
    enum ViewState : int
    {
        NotEnoughPower = 0,
        UpdatePrompt = 1
    };

    class FirmwareView : public juce::Component
    {
    public:
        // Starts in the power message for a bus-powered device, else in the prompt.
        FirmwareView(FirmwareWindow& window, bool busPowered);
        ~FirmwareView() override;

        // UpdatePrompt: update message, "Update Now" and the first "Quit";
        // NotEnoughPower: power message and the second "Quit"; any other
        // value hides all of them. The progress bar is left alone.
        void setViewState(int state);
        int getViewState() const { return m_viewState; }

        juce::Label& getUpdateMessage() { return m_updateMessage; }
        juce::Label& getPowerMessage() { return m_powerMessage; }
        juce::ImageButton& getUpdateNowButton() { return *m_updateNow; }
        juce::ImageButton& getQuitButton() { return *m_quit; }
        juce::ImageButton& getPowerQuitButton() { return *m_powerQuit; }
        juce::ProgressBar& getProgressBar() { return m_progressBar; }
        // 0.0 to 1.0, shown by the progress bar.
        void setProgress(double progress) { m_progress = progress; }
        double getProgress() const { return m_progress; }

    private:
        std::shared_ptr<juce::ImageButton> makeButton(const juce::String& caption, juce::Rectangle<int> bounds);

        juce::Label m_updateMessage;
        juce::Label m_powerMessage;
        std::shared_ptr<juce::ImageButton> m_updateNow;
        std::shared_ptr<juce::ImageButton> m_quit;
        std::shared_ptr<juce::ImageButton> m_powerQuit;
        double m_progress = 0.0;
        juce::ProgressBar m_progressBar;
        int m_viewState = UpdatePrompt;
        FirmwareWindow* m_window;
    };

    // Built hidden, centred on `centreOn` (or on the screen without one).
    // `state` may be empty: such a device counts as not bus-powered.
    FirmwareWindow(juce::Component* centreOn, std::shared_ptr<State> state);
    ~FirmwareWindow() override;

    void closeButtonPressed() override;
    void buttonClicked(juce::Button* button) override;
    // On the desktop only while visible: a window there keeps its native
    // window and that window's repaint timer, a hundred wake-ups a second,
    // even while hidden.
    void setVisible(bool shouldBeVisible) override;

    FirmwareView& getView() { return m_view; }

private:
    bool mayUpdate() const;

    std::shared_ptr<State> m_state;
    juce::Component::SafePointer<juce::Component> m_centreOn;
    FirmwareView m_view;
};
