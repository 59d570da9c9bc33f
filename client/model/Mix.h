/*
 * Joins a registered control, an availability flag and a level meter in one object. The mixer
 * holds its mixes by shared pointer and each mix points back weakly, so neither keeps the other
 * alive in a cycle.
 */
#pragma once

// One mix: the settings of every mixer input inside it, its meter, its names
// and whether talkback feeds it.

#include "client/model/Availability.h"
#include "client/model/Control.h"
#include "client/model/Meterable.h"
#include "client/model/MixInput.h"
#include "client/model/MixSettings.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class Device;
class Mixer;

class Mix : public Control, public Availability, public Meterable
{
public:
    Mix(const tinyxml2::XMLElement& element, std::size_t number, const std::weak_ptr<Mixer>& mixer);
    static std::shared_ptr<Mix> create(const tinyxml2::XMLElement* element, std::size_t number,
                                       const std::shared_ptr<Device>& device, const std::weak_ptr<Mixer>& mixer);

    // The list is copied on each call, but the MixInput objects in it are shared with the mix.
    std::vector<std::shared_ptr<MixInput>> getInputs() const { return m_inputs; }
    // Borrowed pointer, null when there is no partner or the mixer is gone.
    Mix* getStereoPartner() const;
    MixSettings copySettings() const;

    const std::string& getName() const { return m_name; }
    const std::string& getStereoName() const { return m_stereoName; }
    std::size_t getNumber() const { return m_number; }
    const std::shared_ptr<BoolProperty>& getTalkback() const { return m_talkback; }

private:
    std::weak_ptr<Mixer> m_mixer;
    std::vector<std::shared_ptr<MixInput>> m_inputs;
    std::string m_name;
    std::string m_stereoName;
    // Position in the mixer's list, from 0; its parity decides the stereo pair.
    std::size_t m_number = 0;
    std::shared_ptr<BoolProperty> m_talkback;
};
