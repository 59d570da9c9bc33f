#pragma once

// The client's model of one audio interface served by one server: built
// from its "device" description, owning every control and section, applying
// the server's "set" bundles, and writing the user's changes as set requests
// through its ControlManager. Message thread only.

#include "client/model/Clocking.h"
#include "client/model/ControlManager.h"
#include "client/model/DeviceSettings.h"
#include "client/model/DeviceState.h"
#include "client/model/Firmware.h"
#include "client/model/HaloSettings.h"
#include "client/model/Inputs.h"
#include "client/model/Mixer.h"
#include "client/model/Monitoring.h"
#include "client/model/Outputs.h"
#include "client/model/QuickStart.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Server;
class Authorisation;

class Device : public Control, public ControlManager, public std::enable_shared_from_this<Device>
{
public:
    // Empty when either pointer is null, or when the description holds more
    // inputs, outputs, mixes or mixer inputs than any interface (logged).
    static std::shared_ptr<Device> create(const tinyxml2::XMLElement* element, const std::shared_ptr<Server>& server);

    Device(const tinyxml2::XMLElement& element, const std::shared_ptr<Server>& server);
    ~Device() override;

    // Applies a bundle: every item updates the control of its id; listeners
    // of the controls that changed (or always notify) hear it afterwards.
    // The full bundle that answers a subscription also stands for what it
    // leaves out: the server writes many items only away from their start
    // value ("locked" only while the clock is locked), so every control it
    // leaves out goes back to its start value.
    void applySet(const tinyxml2::XMLElement& set);

    std::string getNicknameValue() const;
    void setNickname(const std::string& text);
    void saveSnapshot();
    void loadSnapshot(const std::string& text);
    std::vector<std::string> getPresetValues() const { return m_presetValues; }
    void selectPreset(std::size_t index);
    void subscribe() { sendSubscription(true); }
    void unsubscribe() { sendSubscription(false); }
    std::vector<std::shared_ptr<Input>> getPlaybackInputs() const;
    Output* getOutput(std::size_t index) const;
    std::vector<Output*> getAdatOutputs() const;
    std::shared_ptr<Authorisation> getAuthorisation() const;
    void disableHaloPreview();
    std::shared_ptr<Server> getServer() const { return m_server.lock(); }

    const std::string& getModel() const { return m_model; }
    const std::string& getProtocol() const { return m_protocol; }
    const std::string& getSerialNumber() const { return m_serialNumber; }
    const std::string& getClass() const { return m_class; }
    const std::shared_ptr<StringProperty>& getNickname() const { return m_nickname; }
    const std::shared_ptr<BoolProperty>& getSealBroken() const { return m_sealBroken; }
    const std::shared_ptr<StringProperty>& getSnapshot() const { return m_snapshot; }
    const std::shared_ptr<BoolProperty>& getSaveSnapshot() const { return m_saveSnapshot; }
    const std::shared_ptr<StringProperty>& getPreset() const { return m_preset; }
    const std::shared_ptr<Firmware>& getFirmware() const { return m_firmware; }
    const std::shared_ptr<Clocking>& getClocking() const { return m_clocking; }
    const std::shared_ptr<Monitoring>& getMonitoring() const { return m_monitoring; }
    const std::shared_ptr<Mixer>& getMixer() const { return m_mixer; }
    const std::shared_ptr<Settings>& getSettings() const { return m_settings; }
    const std::shared_ptr<State>& getState() const { return m_state; }
    const std::shared_ptr<QuickStart>& getQuickStart() const { return m_quickStart; }
    const std::shared_ptr<HaloSettings>& getHaloSettings() const { return m_haloSettings; }
    const std::vector<std::shared_ptr<Input>>& getInputs() const { return m_inputs; }
    std::vector<std::shared_ptr<Output>> getOutputs() const { return m_outputs; }
    const std::vector<std::shared_ptr<Input>>& getTalkbackInputs() const { return m_talkbackInputs; }
    // The number of the first output of a type; nothing when none.
    std::optional<std::size_t> firstOutputNumber(OutputType type) const;

protected:
    int deviceIdForSet() const override { return getId(); }
    void sendSetText(const std::string& text) override;

private:
    void build(const tinyxml2::XMLElement& element);
    void collectDescribedIds(const tinyxml2::XMLElement& element);
    void collectIdsNeverInFullBundles();
    void sendSubscription(bool subscribe);
    // The answer to the subscription: the first bundle after it that carries
    // the sample rate, which every full bundle does.
    bool isSubscriptionAnswer(const tinyxml2::XMLElement& set) const;

    std::weak_ptr<Server> m_server;
    std::string m_protocol;
    std::string m_model;
    std::string m_serialNumber;
    std::string m_class;
    std::shared_ptr<StringProperty> m_nickname;
    std::shared_ptr<BoolProperty> m_sealBroken;
    std::shared_ptr<StringProperty> m_snapshot;
    std::shared_ptr<BoolProperty> m_saveSnapshot;
    std::shared_ptr<StringProperty> m_preset;
    std::vector<std::string> m_presetValues;
    std::shared_ptr<Firmware> m_firmware;
    std::shared_ptr<Clocking> m_clocking;
    std::shared_ptr<Monitoring> m_monitoring;
    std::shared_ptr<Mixer> m_mixer;
    std::shared_ptr<Settings> m_settings;
    std::vector<std::shared_ptr<Input>> m_inputs;
    std::vector<std::shared_ptr<Output>> m_outputs;
    std::shared_ptr<State> m_state;
    std::shared_ptr<QuickStart> m_quickStart;
    std::shared_ptr<HaloSettings> m_haloSettings;
    std::vector<std::shared_ptr<Input>> m_talkbackInputs;
    std::map<OutputType, std::size_t> m_firstOutputNumber;
    // Every id the description carries, also of the items this model does
    // not keep (temperature, Dante, pairing...): the server reports their
    // values like any other, so only an id outside this set is an error.
    std::set<int> m_describedIds;
    // The items no full bundle carries whatever their value (the right mix
    // of each pair, the halo commands): a subscription's answer leaves them
    // as they were.
    std::set<int> m_idsNeverInFullBundles;
    // Subscribed, and the full bundle that answers it has not come yet: the
    // values held meanwhile are those of before, which may be stale (a
    // device not shown hears no changes).
    bool m_awaitingValues = false;
};
