#pragma once

// Binds the firmware window to the device's firmware and state sections: the
// window pops up modally when the server reports that an update is needed,
// follows the update's progress, and switches between the update prompt and
// the power message as a bus-powered device's power mode changes.

#include "client/model/Control.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/panels/FirmwareWindow.h"

#include <functional>
#include <memory>

class Firmware;
class State;

class FirmwareController : public FirmwareUpdateViewListener
{
public:
    // Either section may be empty: without firmware the window never shows,
    // without state the device counts as not bus-powered.
    FirmwareController(std::shared_ptr<Firmware> firmware, std::shared_ptr<State> state);
    ~FirmwareController() override;
    FirmwareController(const FirmwareController&) = delete;
    FirmwareController& operator=(const FirmwareController&) = delete;

    void showWindow();
    void closeWindow();
    bool isWindowVisible() const;
    // Called with true when the window shows and false when it closes (the
    // device window shows nothing of a device that is not ready meanwhile).
    void onWindowShownChanged(std::function<void(bool shown)> handler) { m_shownChanged = std::move(handler); }

    void updateNowClicked() override;
    void quitClicked() override;

    FirmwareWindow& getWindow() { return m_window; }

private:
    void applyNeedsUpdate();
    void applyProgress();
    void applyPowerMode();

    std::shared_ptr<Firmware> m_firmware;
    std::shared_ptr<State> m_state;
    FirmwareWindow m_window;
    std::shared_ptr<BoolProperty> m_needsUpdate;
    std::shared_ptr<IntProperty> m_progress;
    std::shared_ptr<IntProperty> m_powerMode;
    std::function<void(bool)> m_shownChanged;
    ControlWatch m_needsUpdateWatch, m_progressWatch, m_powerModeWatch;
};
