/*
 * Puts the platform library's device interface in front of an emulated unit that it holds by
 * value. Router writes and raw commands pass through Command, which adds the current rate and
 * turns a failed status into an exception; router reads, settings segments and model facts are
 * taken from the unit directly. The rate, serial and information word live in base-class fields
 * filled at construction. A unit built from a definition is powered up by its constructor, a twin
 * is not.
 */
#pragma once

// The platform library's device for one emulated unit, in the test's own
// process: its commands, router, settings segment and clock go to the
// emulator's device. Its delegate hears what the unit notifies when a test
// turns its front panel.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/DeviceCommandServer.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/ModelDefinition.h"
#include "tests/model/FakePalDevice.h"

class EmulatedUnitDevice : public FakePalDevice
{
public:
    EmulatedUnitDevice(emulator::ModelDefinition definition, const std::filesystem::path& state)
        : EmulatedUnitDevice(emulator::EmulatedDevice(std::move(definition), state))
    {
        m_unit.powerUp();
    }
    // A unit as it stands (a twin of another one), not powered up again.
    explicit EmulatedUnitDevice(emulator::EmulatedDevice unit)
        : FakePalDevice(unit.model().productId, 0)
        , m_unit(std::move(unit))
    {
        // The base returns these fields from systemInfoWord, serialNumber and sampleRate. They are
        // copied once, so PowerUp leaves them as they are.
        infoWord = m_unit.model().systemInfoWord;
        serial = m_unit.model().serial;
        rate = m_unit.model().sampleRate;
    }
    uint32_t systemInfoLong() override { return m_unit.model().systemInfoLong; }
    bool supportsSampleRate(uint32_t hertz) override
    {
        const auto& rates = m_unit.model().sampleRates;
        return std::find(rates.begin(), rates.end(), hertz) != rates.end();
    }

    void PowerUp() { m_unit.powerUp(); }
    const emulator::EmulatedDevice& Unit() const { return m_unit; }
    const std::vector<uint32_t>& Routes(size_t band) const { return m_unit.routes(int(band)); }
    // A twin of the unit at its present rate, keeping its writes in `state`.
    std::shared_ptr<EmulatedUnitDevice> Twin(const std::filesystem::path& state) const
    {
        auto twin = std::make_shared<EmulatedUnitDevice>(m_unit.twin(state));
        // The constructor has just set the rate to the model's own, so the present one must be
        // copied after it.
        twin->rate = rate;
        return twin;
    }
    // Turns the knob of a hardware-control group to a level in dB and
    // notifies the delegate as the unit does; false when the model has no
    // such group.
    bool TurnKnob(size_t group, double decibels)
    {
        const auto& model = m_unit.model();
        if (group >= model.monitorGroups.size())
            return false;
        const auto& controls = model.monitorGroups[group];
        // A refused field write also returns false, and then nobody is notified. The write comes
        // before the notification so that a delegate that reads the unit in its callback finds the
        // new level.
        if (!m_unit.writeField(controls.gain, emulator::knobFieldValue(controls, decibels)))
            return false;
        const auto* notification = model.findGroup(emulator::knobNotificationGroup(model));
        if (notification != nullptr && delegate != nullptr)
            delegate->userDcpReceived(notification->mask);
        return true;
    }

    bool supportsRouting() override { return m_unit.model().routerSizes[0] != 0; }
    uint16_t routeCount(uint32_t range) override { return uint16_t(m_unit.model().routerSizes.at(range)); }
    void setRoutes(uint8_t band, uint16_t first, const uint32_t* routes, uint32_t count) override
    {
        // The request is the first index in two bytes, low byte first, the band, a zero, then four
        // bytes a route, low byte first. With first 258, band 1 and one route 5 it is 2, 1, 1, 0,
        // 5, 0, 0, 0.
        std::vector<uint8_t> request{uint8_t(first), uint8_t(first >> 8), band, 0};
        for (uint32_t i = 0; i < count; ++i)
            for (int shift = 0; shift < 32; shift += 8)
                request.push_back(uint8_t(routes[i] >> shift));
        Command(emulator::kCategoryRouter, 2, request.data(), request.size(), 0);
    }
    void getRoutes(uint8_t band, uint16_t first, uint32_t* routes, uint32_t count) override
    {
        const auto& table = m_unit.routes(band);
        // Past the table's end the output is zero: with 64 entries, first 62 and count 4 give
        // entries 62 and 63, then two zeros.
        for (uint32_t i = 0; i < count; ++i)
            routes[i] = first + i < table.size() ? table[first + i] : 0;
    }
    uint32_t nvmSegmentCount() override { return uint32_t(m_unit.model().segments.size()); }
    std::string nvmSegmentName(uint32_t index) override { return m_unit.model().segments.at(index).name; }
    uint32_t nvmSegmentSize(uint32_t index) override { return m_unit.model().segments.at(index).size; }
    uint32_t readNvmSegment(std::vector<uint8_t>& out, uint32_t index, uint32_t maxSize) override
    {
        const auto& segment = m_unit.segment(index);
        out.assign(segment.begin(),
                   segment.begin() + std::min<size_t>(segment.size(), maxSize == 0 ? SIZE_MAX : maxSize));
        return uint32_t(out.size());
    }
    int sendRawCommand(uint16_t category, uint16_t command, const void* data, size_t size, void* response,
                       size_t* responseSize) override
    {
        // On entry *responseSize is the caller's capacity, on return the answer's length; without
        // it the capacity passed is 0. The base's version is not called, so its command log and
        // failCommand hook take no part here.
        const auto answer =
            Command(category, command, static_cast<const uint8_t*>(data), size, responseSize ? *responseSize : 0);
        if (response != nullptr && responseSize != nullptr)
        {
            std::copy(answer.begin(), answer.end(), static_cast<uint8_t*>(response));
            *responseSize = answer.size();
        }
        return 0;
    }

private:
    std::vector<uint8_t> Command(uint16_t category, uint16_t command, const uint8_t* request, size_t size,
                                 size_t capacity)
    {
        emulator::ClockContext clock;
        // Built anew for each command, so a rate set since the last one applies to the next.
        clock.sampleRate = rate;
        auto result = m_unit.command(category, command, request, size, capacity, clock, {});
        if (result.status != emulator::kStatusSuccess)
            throw std::runtime_error("device command " + std::to_string(category) + "/" + std::to_string(command) +
                                     " failed with status " + std::to_string(result.status));
        return std::move(result.answer);
    }

    emulator::EmulatedDevice m_unit;
};
