// The front-panel monitor controls of an emulated device: the knob and the
// switches of each hardware-control group of the description's "monitoring"
// section, and the talkback switch.

#include "emulator/Emulator.h"
#include "emulator/EmulatorInternals.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace emulator {

namespace {

// Bytes are joined lowest first, then the field is shifted down and masked. A field at offset 10
// with bitOffset 6 and 4 bits spans (6+4+7)/8 = 2 bytes, so image[10] and image[11] are read,
// shifted by 6 and masked with 0xF.
uint32_t readBits(const std::vector<uint8_t>& image, const FieldLocation& field)
{
    const size_t bytes = (field.bitOffset + field.bits + 7) / 8;
    // A zero width means the description gave no such field. The end is summed in 64 bits so that
    // a large offset cannot wrap past the check.
    if (field.bits == 0 || uint64_t(field.offset) + bytes > image.size())
        throw std::runtime_error("The field lies outside the application space");
    uint64_t word = 0;
    for (size_t i = 0; i < bytes; ++i)
        word |= uint64_t(image[field.offset + i]) << (8 * i);
    return uint32_t((word >> field.bitOffset) & ((uint64_t(1) << field.bits) - 1));
}

// The first of the names that the description has as a notification group:
// where the family reports that change.
std::string notificationFor(const ModelDefinition& model, std::initializer_list<const char*> names)
{
    for (const char* name : names)
    {
        if (model.findGroup(name) != nullptr)
            return name;
    }
    return {};
}

// The reference points into the caller's model, which must outlive it.
const MonitorControlGroup& groupOf(const ModelDefinition& model, uint32_t group)
{
    if (group >= model.monitorGroups.size())
        throw std::runtime_error("No hardware-control group " + std::to_string(group) + " in the description of " +
                                 model.modelName);
    return model.monitorGroups[group];
}

} // namespace

// A signed 16-bit level limited to -112..+6 dB, or an attenuation (0 from
// 0 dB up).
uint32_t knobFieldValue(const MonitorControlGroup& group, double decibels)
{
    if (group.signedLevel)
    {
        // Halves round away from zero, and -10.4 becomes -10, stored as 0xFFF6 with the upper 16
        // bits clear. NaN ends up as -112, because fmax returns its other argument.
        const double level = std::round(std::fmin(std::fmax(decibels, -112.0), 6.0));
        return uint16_t(int16_t(level));
    }
    const double attenuation = std::round(-std::fmin(decibels, 0.0));
    // The limit is tested before the cast, since converting a double beyond the range of uint32_t
    // is undefined; minus infinity saturates here.
    return attenuation >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(attenuation);
}

std::string knobNotificationGroup(const ModelDefinition& model)
{
    return notificationFor(model, {"monitor", "output"});
}

// Returns a copy made while m_mutex is held, so callers can keep reading the model after the lock
// is released.
ModelDefinition Emulator::modelOf(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    return findDevice(name).device->model();
}

uint32_t Emulator::turnKnob(const std::string& name, uint32_t group, double decibels)
{
    const ModelDefinition model = modelOf(name);
    const MonitorControlGroup& controls = groupOf(model, group);
    const uint32_t value = knobFieldValue(controls, decibels);
    setField(name, controls.gain, value, knobNotificationGroup(model));
    return value;
}

// Toggles the switch and returns its new state, 0 or 1. The group number is not looked at for
// talkback.
uint32_t Emulator::pressSwitch(const std::string& name, uint32_t group, const std::string& switchName)
{
    const ModelDefinition model = modelOf(name);
    std::optional<FieldLocation> field;
    std::string notification;
    if (switchName == "talkback")
    {
        field = model.talkbackSwitch;
        notification = notificationFor(model, {"monitor-other", "monitor", "output"});
    }
    else
    {
        const MonitorControlGroup& controls = groupOf(model, group);
        if (switchName == "dim")
            field = controls.dim;
        else if (switchName == "mute")
            field = controls.mute;
        else if (switchName == "alt")
            field = controls.alt;
        else if (switchName == "alt-enable")
            field = controls.altEnable;
        else
            throw std::runtime_error("No switch '" + switchName + "': dim, mute, alt, alt-enable or talkback");
        notification = switchName == "dim" || switchName == "mute"
                           ? notificationFor(model, {"dim-mute", "output"})
                           : notificationFor(model, {"monitor-other", "monitor", "output"});
    }
    // This catches talkback, alt and alt-enable, which are optional. Dim and mute are plain
    // fields, so a missing one arrives here with zero width and is refused by readBits.
    if (!field)
        throw std::runtime_error("The description of " + model.modelName + " has no " + switchName + " switch there");
    uint32_t value = 0;
    // Reading and writing happen in one callback, and `value` is captured by reference so that the
    // result can be returned afterwards. Any nonzero content counts as on.
    changeFrontPanel(name, notification, [&](EmulatedDevice& device) {
        value = readBits(device.appSpace(), *field) != 0 ? 0u : 1u;
        device.writeField(*field, value);
    });
    return value;
}

} // namespace emulator
