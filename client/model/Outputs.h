#pragma once

// The device's outputs, its monitoring section (preset, talkback switch,
// front-panel control groups) and its quick-start section.

#include "client/model/Control.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class Device;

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
    Output* getStereoPartner() const;
    HardwareControls* getHardwareControls() const;
    bool isHardwareControlled() const;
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
    const std::string& getStereoName() const { return m_stereoName; }
    std::size_t getNumber() const { return m_number; }
    bool isIndependent() const { return m_independent; }
    int getHardwareControlsIndex() const { return m_hardwareControls; }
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
    int m_hardwareControls = 0;
    std::size_t m_number = 0;
};

class HardwareControls
{
public:
    static std::shared_ptr<HardwareControls> create(const tinyxml2::XMLElement& element,
                                                    const std::shared_ptr<Device>& device, std::size_t index);

    void setDim(bool value);
    void setMute(bool value);
    void setAltEnable(bool value);
    void setAlt(bool value);

    const std::shared_ptr<FloatProperty>& getGain() const { return m_gain; }
    const std::shared_ptr<BoolProperty>& getDim() const { return m_dim; }
    const std::shared_ptr<BoolProperty>& getMute() const { return m_mute; }
    const std::shared_ptr<BoolProperty>& getAltEnable() const { return m_altEnable; }
    const std::shared_ptr<BoolProperty>& getAlt() const { return m_alt; }
    std::size_t getIndex() const { return m_index; }
    bool isExclusive() const { return m_exclusive; }
    float getMinGain() const { return m_minGain; }
    float getMaxGain() const { return m_maxGain; }

private:
    void setFlag(const std::shared_ptr<BoolProperty>& property, bool value);

    std::weak_ptr<Device> m_device;
    std::shared_ptr<FloatProperty> m_gain;
    std::shared_ptr<BoolProperty> m_dim;
    std::shared_ptr<BoolProperty> m_mute;
    std::shared_ptr<BoolProperty> m_altEnable;
    std::shared_ptr<BoolProperty> m_alt;
    std::size_t m_index = 0;
    bool m_exclusive = false;
    float m_minGain = -128.0f;
    float m_maxGain = 0.0f;
};

class Monitoring
{
public:
    static std::shared_ptr<Monitoring> create(const tinyxml2::XMLElement* element,
                                              const std::shared_ptr<Device>& device);

    std::string getPresetValue() const;
    void setPreset(const std::string& preset);
    void setTalkback(bool value);
    HardwareControls* getHardwareControls(std::size_t index) const;

    const std::shared_ptr<StringProperty>& getPreset() const { return m_preset; }
    const std::vector<std::string>& getPresetValues() const { return m_presetValues; }
    const std::shared_ptr<BoolProperty>& getTalkback() const { return m_talkback; }
    const std::vector<std::shared_ptr<HardwareControls>>& getGroups() const { return m_groups; }

private:
    std::weak_ptr<Device> m_device;
    std::shared_ptr<StringProperty> m_preset;
    std::shared_ptr<BoolProperty> m_talkback;
    std::vector<std::string> m_presetValues;
    std::vector<std::shared_ptr<HardwareControls>> m_groups;
};

class QuickStart
{
public:
    static std::shared_ptr<QuickStart> create(const tinyxml2::XMLElement* element,
                                              const std::shared_ptr<Device>& device);
    void disableMsdMode();
    const std::string& getUrl() const { return m_url; }
    const std::shared_ptr<BoolProperty>& getMsdMode() const { return m_msdMode; }

private:
    std::weak_ptr<Device> m_device;
    std::string m_url;
    std::shared_ptr<BoolProperty> m_msdMode;
};
