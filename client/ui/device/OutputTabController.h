#pragma once

// Binds one output tab to one Output: listens to the output's controls and
// to those its display depends on (source meters, the mixer's free-mix flag,
// the feeding mix's talkback, the front-panel group), rebuilds the tab after
// each report, and turns the tab's actions into set requests.

#include "client/model/Control.h"
#include "client/ui/device/OutputTab.h"
#include "client/ui/foundation/ControlWatch.h"

#include <memory>
#include <string>
#include <vector>

class Output;
class OutputTabsController;

class OutputTabController : public OutputTabListener, public OutputTabVisibilityManager
{
public:
    OutputTabController(OutputTabsController* tabs, Output* output, int index);
    ~OutputTabController() override;
    OutputTabController(const OutputTabController&) = delete;
    OutputTabController& operator=(const OutputTabController&) = delete;

    OutputTab& getTab() { return m_tab; }
    Output* getOutput() const { return m_output; }
    int getIndex() const { return m_index; }
    void setSelected(bool selected) { m_tab.setSelected(selected); }
    void refresh();
    static std::string getDisplayName(const Output* output);
    // The icon of an output (0: none).
    static int iconType(const Output& output);

    void tabClicked() override;
    void nicknameChanged(const std::string& text) override;
    void sourceChosen(int sourceId) override;
    void assignMixChosen(bool withTalkback) override;
    void gainChanged(float db) override;
    void muteClicked(bool on) override;
    void linkClicked(bool on) override;
    void dimClicked(bool on) override;

    bool isFirstTab(OutputTab* tab) override;
    bool isLastTab(OutputTab* tab) override;

private:
    // Watches a control whose every change rebuilds the tab.
    void watch(const std::shared_ptr<Control>& control);
    void sourceChanged();
    void showLevels();
    void updateHardwareWatch();
    bool stereoValue() const;

    OutputTabsController* m_tabs = nullptr;
    Output* m_output = nullptr;
    OutputTab m_tab;
    int m_index = 0;
    std::shared_ptr<Control> m_source;
    std::shared_ptr<FloatProperty> m_leftMeter, m_rightMeter;
    // The output's own controls and the mixer's free-mix flag, for the
    // tab's life; the rest follow the source and the front-panel group.
    std::vector<ControlWatch> m_watches;
    ControlWatch m_mixTalkbackWatch, m_leftMeterWatch, m_rightMeterWatch;
    std::vector<ControlWatch> m_groupWatches;
    bool m_showHardwareInputs = false;
    bool m_stereoApplied = false;
    bool m_lastTab = false;
};
