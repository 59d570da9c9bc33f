#pragma once

// The input page: one cell per analogue input, in two columns, and the line-level setup panel below them when
// the device has inputs with a line-level reference.

#include "client/ui/foundation/ViewController.h"
#include "client/ui/device/InputController.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class Input;
class LineRefController;
class Output;

// The cells and the panel sit on a content component inside a vertical
// viewport: four rows of cells and the panel are taller than the page of a
// window at its default size, and everything must stay reachable.
class InputSettingsView : public juce::Component
{
public:
    static constexpr int kRowHeight = 157;
    static constexpr int kLinePanelHeight = 471;

    InputSettingsView();
    ~InputSettingsView() override;

    void addInputView(juce::Component& view);
    void setLineLevelPanel(juce::Component* panel);
    juce::Label& getNoInputsLabel() { return m_noInputsLabel; }
    const std::vector<juce::Component*>& getInputViews() const { return m_inputViews; }
    juce::Component* getLineLevelPanel() const { return m_lineLevelPanel; }
    juce::Viewport& getViewport() { return m_viewport; }
    // The height the cells and the panel need.
    int getContentHeight() const;
    // Scrolls the least distance that shows as much of `component` (a
    // descendant of the page) as fits.
    void scrollToShow(const juce::Component& component);

    void paint(juce::Graphics& g) override;
    void resized() override;
    // Keyboard focus moving to a control out of sight scrolls it into view.
    void focusOfChildComponentChanged(FocusChangeType cause) override;

private:
    void layOutContent();

    std::vector<juce::Component*> m_inputViews;
    juce::Component* m_lineLevelPanel = nullptr;
    juce::Label m_noInputsLabel;
    juce::Viewport m_viewport;
    juce::Component m_content;
};

class InputSettingsController : public ViewController
{
public:
    InputSettingsController(std::vector<std::shared_ptr<Input>> inputs, std::vector<std::shared_ptr<Output>> outputs);
    ~InputSettingsController() override;
    InputSettingsController(const InputSettingsController&) = delete;
    InputSettingsController& operator=(const InputSettingsController&) = delete;

    juce::Component* getView() override { return &m_view; }
    InputSettingsView& getSettingsView() { return m_view; }
    const std::vector<std::shared_ptr<InputController>>& getInputControllers() const { return m_controllers; }
    LineRefController* getLineRefController() const { return m_lineRef.get(); }

private:
    std::vector<std::shared_ptr<Input>> m_inputs;
    std::vector<std::shared_ptr<Output>> m_outputs;
    InputSettingsView m_view;
    std::vector<std::shared_ptr<InputController>> m_controllers;
    std::shared_ptr<LineRefController> m_lineRef;
};
