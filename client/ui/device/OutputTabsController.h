#pragma once

// The column of output tabs on the output routing page: one tab controller
// per device output, the selected index, and the report of the selected
// output to the mixer page.

#include "client/base/Listenable.h"
#include "client/model/Control.h"
#include "client/ui/device/OutputTabController.h"
#include "client/ui/device/OutputTabsView.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/ViewController.h"

#include <memory>
#include <vector>

class Output;

class SelectedOutputListener
{
public:
    virtual ~SelectedOutputListener() = default;
    virtual void selectedOutputChanged(Output* output) = 0;
};

class OutputTabsController : public ViewController, public Listenable<SelectedOutputListener>
{
public:
    explicit OutputTabsController(std::vector<std::shared_ptr<Output>> outputs);
    ~OutputTabsController() override;
    OutputTabsController(const OutputTabsController&) = delete;
    OutputTabsController& operator=(const OutputTabsController&) = delete;

    juce::Component* getView() override { return &m_view; }
    OutputTabsView& getTabsView() { return m_view; }

    // Adds the listener and tells it the current selection at once.
    void addListener(SelectedOutputListener* listener) override;
    void selectOutput(int index);
    int getSelectedIndex() const { return m_selected; }
    Output* getSelectedOutput() const;
    const std::vector<std::shared_ptr<OutputTabController>>& getTabControllers() const { return m_tabs; }

private:
    std::vector<std::shared_ptr<Output>> m_outputs;
    OutputTabsView m_view;
    std::vector<std::shared_ptr<OutputTabController>> m_tabs;
    // The inputs' availability, which every tab's source menu shows.
    std::vector<ControlWatch> m_availableWatches;
    int m_selected = 0;
};
