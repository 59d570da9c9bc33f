#pragma once

// The one top-level window. It holds no content of its own: the main
// controller puts the current screen into it (never handing over
// ownership). Its close button asks the application to quit.

#include "client/ui/foundation/MainViews.h"
#include "client/ui/foundation/QueuedWindowEvents.h"
#include "client/ui/foundation/WindowImageKeeper.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>

class MainWindow : public juce::DocumentWindow, public MainWindowView
{
public:
    static constexpr int kDefaultWidth = 1100;
    static constexpr int kDefaultHeight = 810;
    static constexpr int kMaximumWidth = 2000;
    static constexpr int kMaximumHeight = 2070;

    MainWindow();
    ~MainWindow() override;

    void closeButtonPressed() override;
    // Lay the content out at least at the minimum size (a window manager may
    // make the window smaller: the content is then cut, never squeezed), and
    // keep the window manager told the limits.
    void resized() override;
    void moved() override;
    void lookAndFeelChanged() override;
    // The first paint after the window has rested for a few seconds gives
    // the window manager the limits again: should the toolkit have dropped
    // its window image (3 s unused, the image keeper held up), making it
    // anew rewrites the size hints with the size alone.
    void paintOverChildren(juce::Graphics& g) override;
    // When the window last painted (juce::Time's approximate millisecond
    // counter), 0 before its first paint.
    juce::uint32 getLastPaintMs() const { return m_lastPaintMs; }

    // The component shown for each full-window screen (not owned).
    void setScreen(MainContent content, juce::Component* screen);

    void showContent(MainContent content, DeviceControllerBase* device, bool resizeToFit) override;
    void removeMenuBar() override;
    bool isShowing() const override;
    void grabFocus() override;
    void clearMeterClips() override;

private:
    static constexpr juce::uint32 kImageRestMs = 2500;

    std::map<MainContent, juce::Component*> m_screens;
    juce::uint32 m_lastPaintMs = 0; // 0: never painted
    // Input that a round trip of JUCE's own left unread is handled all the
    // same, for as long as the window is there.
    QueuedWindowEventsWatch m_queuedEvents;
    // A menu opened on a window left still is not closed by the toolkit
    // making its window image anew.
    WindowImageKeeper m_imageKeeper;
};
