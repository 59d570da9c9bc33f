/*
 * Models one output as shared handles to its properties, plus plain values such as its type, names
 * and number. Each getter of a property returns a const reference to the handle kept here, so its
 * callers see the same property object. The handles start out null and can stay so, which makes a
 * test before use part of reading one. Requests for a change go through the set methods and
 * assign, apart from the getters.
 */
#pragma once

// The device's outputs: source, gain, mute, dim, stereo pairing, nickname
// and the front-panel control group that drives each.

#include "client/model/Availability.h"
#include "client/model/Control.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Naming the class is enough for the smart pointers below; code that calls the device's members
// must include its header.
class Device;

// Each value is written out, so adding an enumerator does not renumber the others. The two S/PDIF
// kinds are 2 and 5, not neighbours: test for each of them, not for a range.
enum OutputType : int
{
    OutputOther = 0,
    OutputAnalogue = 1,
    OutputSpdifRca = 2,
    OutputAdat = 3,
    OutputLoopback = 4,
    OutputSpdifOptical = 5 // "spdif-opt"
};

class HardwareControls;

class Output : public Availability
{
public:
    static std::shared_ptr<Output> create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device,
                                          std::size_t number);

    std::string getNicknameValue() const;
    // The owning device; empty once it is gone.
    std::shared_ptr<Device> getDevice() const { return m_device.lock(); }
    bool isSourcedFromMix() const;
    std::string getSourceName() const;
    // A plain pointer carries no ownership: don't delete it, don't keep it beyond the object's
    // life, and test it for null.
    Output* getStereoPartner() const;
    HardwareControls* getHardwareControls() const;
    bool isHardwareControlled() const;
    // Test the result before reading it: an empty optional holds no number, which differs from
    // holding 0.
    std::optional<int> getHeadphone() const;

    void setSource(int source);
    void setGain(float db);
    void setMute(bool value);
    void setDim(bool value);
    void setStereo(bool value);
    void setLineOutputRef(bool value);
    // At most 11 bytes, and only when different.
    void setNickname(const std::string& text);
    // 0: the output's own mix; 1: its talkback mix.
    void assign(int kind);

    OutputType getType() const { return m_type; }
    const std::string& getName() const { return m_name; }
    // The reference points into this output; copy the string to keep it longer than the output.
    const std::string& getStereoName() const { return m_stereoName; }
    std::size_t getNumber() const { return m_number; }
    bool isIndependent() const { return m_independent; }
    int getHardwareControlsIndex() const { return m_hardwareControls; }
    // Copying the returned handle keeps the property alive after the output has gone; holding the
    // reference does not.
    const std::shared_ptr<IntProperty>& getMonitorGroup() const { return m_monitorGroup; }
    const std::shared_ptr<FloatProperty>& getMeter() const { return m_meter; }
    const std::shared_ptr<IntProperty>& getSource() const { return m_source; }
    const std::shared_ptr<FloatProperty>& getGain() const { return m_gain; }
    const std::shared_ptr<BoolProperty>& getMute() const { return m_mute; }
    const std::shared_ptr<BoolProperty>& getDim() const { return m_dim; }
    const std::shared_ptr<BoolProperty>& getStereo() const { return m_stereo; }
    const std::shared_ptr<StringProperty>& getNickname() const { return m_nickname; }
    const std::shared_ptr<BoolProperty>& getHardwareControl() const { return m_hardwareControl; }
    const std::shared_ptr<BoolProperty>& getAssignMix() const { return m_assignMix; }
    const std::shared_ptr<BoolProperty>& getAssignTalkbackMix() const { return m_assignTalkbackMix; }
    const std::shared_ptr<BoolProperty>& getLineOutputRef() const { return m_lineOutputRef; }

private:
    // Weak, so an output held elsewhere does not keep its device alive. Lock it for each use and
    // keep the locked pointer until the work is done.
    std::weak_ptr<Device> m_device;
    OutputType m_type = OutputOther;
    std::shared_ptr<IntProperty> m_monitorGroup;
    std::shared_ptr<FloatProperty> m_meter;
    std::shared_ptr<IntProperty> m_source;
    std::shared_ptr<FloatProperty> m_gain;
    std::shared_ptr<BoolProperty> m_mute;
    std::shared_ptr<BoolProperty> m_dim;
    std::shared_ptr<BoolProperty> m_stereo;
    std::shared_ptr<StringProperty> m_nickname;
    std::shared_ptr<BoolProperty> m_hardwareControl;
    std::shared_ptr<BoolProperty> m_assignMix;
    std::shared_ptr<BoolProperty> m_assignTalkbackMix;
    std::shared_ptr<BoolProperty> m_lineOutputRef;
    std::string m_name;
    std::string m_stereoName;
    int m_headphone = 0;
    bool m_independent = false;
    // An index, not a pointer: getHardwareControlsIndex gives this number as it stands,
    // getHardwareControls gives the object.
    int m_hardwareControls = 0;
    std::size_t m_number = 0;
};
