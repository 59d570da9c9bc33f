#pragma once

// Binds the top bar to the device: the clock lamp, the speaker selector and
// the talk button follow the model; page tabs and the settings toggle act on
// the owning device controller.

#include "client/model/Control.h"
#include "client/ui/device/topbar/MenuView.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/ViewController.h"

#include <memory>
#include <vector>

class Clocking;
class DeviceController;
class HardwareControls;
class Monitoring;

class MenuController : public ViewController, public MenuViewListener
{
public:
    MenuController(DeviceController& owner, std::shared_ptr<Clocking> clocking, std::shared_ptr<Monitoring> monitoring,
                   std::shared_ptr<BoolProperty> talkbackAvailable);
    ~MenuController() override;

    juce::Component* getView() override { return &m_view; }
    MenuView& getMenuView() { return m_view; }
    const std::shared_ptr<Monitoring>& getMonitoring() const { return m_monitoring; }
    void setSelectedPage(int page) { m_view.setSelectedPage(page); }
    // Puts the settings page out or away at once, the gear showing it,
    // without telling anyone (a window rebuilt where the user was).
    void showSettings(bool shown);

    void pageSelected(int page) override;
    void altSpeakersSelected(bool alt) override;
    void settingsToggled(bool shown) override;
    void talkbackChanged(bool on) override;

private:
    std::shared_ptr<Monitoring> m_monitoring;
    HardwareControls* m_group = nullptr;
    MenuView m_view;
    DeviceController& m_owner;
    std::shared_ptr<Clocking> m_clocking;
    std::shared_ptr<BoolProperty> m_locked;
    std::shared_ptr<BoolProperty> m_alt;
    std::shared_ptr<BoolProperty> m_altEnable;
    std::shared_ptr<BoolProperty> m_talkback;
    std::shared_ptr<BoolProperty> m_talkbackAvailable;
    std::vector<ControlWatch> m_watches;
};
