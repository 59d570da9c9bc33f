// The output half of the named device presets: pairs the outputs and routes
// each pair to playback channels, analogue inputs or mixes by the preset's
// name, the output kinds and, for two Velk models, a table per model. A
// source that the device does not have (a playback channel or table entry
// past the end of its list), or has no pin for at the current sample rate,
// leaves the output without a source, except that a pair meant for a mix the
// device lacks keeps one it can hear; where the preset falls back to the
// first playback channel for a number past the list, it does so for a
// channel the rate does not carry too.

#include <string>
#include <vector>

#include "server/model/features/AnalogueOutput.h"
#include "server/model/features/Inputs.h"
#include "server/model/features/Mixes.h"
#include "server/model/features/Outputs.h"

namespace {

// Playback channel numbers of the two Velk models' default routing, one per
// even output in list order.
std::vector<uint32_t> velkVbTable()
{
    std::vector<uint32_t> table{0, 0, 16, 0, 2, 4, 6, 8, 10, 12, 14};
    for (uint32_t n = 18; n <= 128; n += 2)
        table.push_back(n);
    return table;
}

std::vector<uint32_t> velkVaTable()
{
    std::vector<uint32_t> table{0, 0, 8, 0, 2, 4, 6};
    for (uint32_t n = 10; n <= 58; n += 2)
        table.push_back(n);
    table.push_back(0);
    for (uint32_t n = 62; n <= 120; n += 2)
        table.push_back(n);
    return table;
}

const std::vector<uint32_t>& velkTable(const std::string& modelName)
{
    static const std::vector<uint32_t> kVb = velkVbTable();
    static const std::vector<uint32_t> kVa = velkVaTable();
    return modelName == "Velk VB" ? kVb : kVa;
}

bool isVelkTableModel(const std::string& modelName)
{
    return modelName == "Velk VB" || modelName == "Velk VA";
}

bool isEven(const Output& output)
{
    return output.Index() % 2 == 0;
}

// The sources a preset routes from.
class PresetSources
{
public:
    explicit PresetSources(const Outputs& outputs) : m_outputs(outputs) {}

    // `source` when `output` can play it at the current sample rate, else
    // none.
    RoutingPin* Carried(const Output& output, RoutingPin* source) const
    {
        return m_outputs.Carries(output, source) ? source : nullptr;
    }
    // Playback n, none when there is no such channel or `output` cannot
    // play it at this rate.
    RoutingPin* Playback(size_t n, const Output& output) const
    {
        const std::vector<PlaybackInput*>* playback = PlaybackList();
        if (playback == nullptr || n >= playback->size())
            return nullptr;
        return Carried(output, (*playback)[n]);
    }
    // Playback n, or playback 0 when there is no channel n for `output`.
    RoutingPin* PlaybackOrFirst(size_t n, const Output& output) const
    {
        RoutingPin* source = Playback(n, output);
        return source != nullptr ? source : Playback(0, output);
    }
    // The same for a number that may be negative.
    RoutingPin* PlaybackOrFirst(int64_t n, const Output& output) const
    {
        return n < 0 ? Playback(0, output) : PlaybackOrFirst(static_cast<size_t>(n), output);
    }
    RoutingPin* MixAt(uint32_t j, const Output& output) const { return Carried(output, m_outputs.MixAt(j)); }

    std::vector<Input*> AnalogueInputs() const
    {
        std::vector<Input*> analogue;
        if (Inputs* inputs = m_outputs.InputList())
        {
            for (const auto& input : inputs->All())
            {
                if (dynamic_cast<AnalogueInput*>(input.get()) != nullptr)
                    analogue.push_back(input.get());
            }
        }
        return analogue;
    }
    // The position of the first ADAT input among all inputs, or their number.
    size_t FirstAdatPosition() const
    {
        Inputs* inputs = m_outputs.InputList();
        if (inputs == nullptr)
            return 0;
        const auto& all = inputs->All();
        for (size_t position = 0; position < all.size(); ++position)
        {
            if (dynamic_cast<AdatInput*>(all[position].get()) != nullptr)
                return position;
        }
        return all.size();
    }

private:
    const std::vector<PlaybackInput*>* PlaybackList() const
    {
        Inputs* inputs = m_outputs.InputList();
        return inputs != nullptr ? &inputs->PlaybackInputs() : nullptr;
    }

    const Outputs& m_outputs;
};

void route(Output& output, RoutingPin* source)
{
    output.RouteSource(source != nullptr ? source->SourceId() : 0);
}

void applyStandalonePreamp(Outputs& outputs, const PresetSources& sources, const std::string& className,
                           const std::string& modelName, const std::string& presetName)
{
    for (const auto& output : outputs.List())
    {
        if (isEven(*output))
            output->SetStereo(true);
        output->ApplyPreset(className, modelName, presetName);
    }
    const std::vector<Input*> analogueInputs = sources.AnalogueInputs();
    const auto analogueInput = [&](size_t n, const Output& output) -> RoutingPin* {
        return n < analogueInputs.size() ? sources.Carried(output, analogueInputs[n]) : nullptr;
    };

    size_t line = 0;
    size_t adat = 0;
    for (const auto& output : outputs.List())
    {
        const auto* analogue = dynamic_cast<const AnalogueOutput*>(output.get());
        if (analogue != nullptr && !analogue->IsMonitor() && !(analogue->IsIndependent() && analogue->Headphone() != 0))
            route(*output, analogueInput(line++, *output));
        else if (dynamic_cast<const AdatOutput*>(output.get()) != nullptr && output->IsAvailable())
            route(*output, analogueInput(adat++, *output));
        else
            route(*output, nullptr);
    }
}

void applyQuickSetupRouting(Outputs& outputs, const PresetSources& sources)
{
    const size_t adatPosition = sources.FirstAdatPosition();
    size_t next = 0;
    for (const auto& output : outputs.List())
    {
        if (!isEven(*output))
            continue;
        output->SetStereo(true);
        const auto* analogue = dynamic_cast<const AnalogueOutput*>(output.get());
        if (analogue != nullptr && (analogue->IsMonitor() || analogue->Headphone() == 1))
            route(*output, sources.Playback(0, *output));
        else if (analogue != nullptr && analogue->Headphone() == 2)
            route(*output, sources.Playback(adatPosition, *output));
        else if (dynamic_cast<const LoopbackOutput*>(output.get()) != nullptr)
            route(*output, sources.Playback(0, *output));
        else
        {
            const size_t playback = next == adatPosition ? next + 2 : next;
            route(*output, sources.Playback(playback, *output));
            next = playback + 2;
        }
    }
}

void applyDualAdat(Outputs& outputs, const PresetSources& sources)
{
    int64_t channel = 0;
    for (const auto& output : outputs.List())
    {
        if (!isEven(*output))
            continue;
        output->SetStereo(true);
        if (dynamic_cast<const SpdifOutputRca*>(output.get()) != nullptr ||
            dynamic_cast<const SpdifOutputOptical*>(output.get()) != nullptr ||
            dynamic_cast<const LoopbackOutput*>(output.get()) != nullptr)
            route(*output, sources.Playback(0, *output));
        else if (const auto* adat = dynamic_cast<const AdatOutput*>(output.get()))
        {
            route(*output, sources.PlaybackOrFirst(channel - 4 * static_cast<int64_t>(adat->Port()), *output));
            channel += 2;
        }
        else
        {
            route(*output, sources.PlaybackOrFirst(channel, *output));
            channel += 2;
        }
    }
}

void applyNamedRouting(Outputs& outputs, const PresetSources& sources, const std::string& className,
                       const std::string& modelName, const std::string& presetName)
{
    const bool velkTableModel = isVelkTableModel(modelName);
    const bool direct = presetName == "Direct Routing" || (presetName == "Default Routing" && !velkTableModel);
    const bool systemPlayback = presetName == "System Playback";
    const bool familyDefault = velkTableModel ? presetName == "Default Routing" : presetName == "Default Outputs";

    size_t available = 0;
    uint32_t mix = 0;
    size_t tablePosition = 0;
    for (const auto& output : outputs.List())
    {
        if (isEven(*output))
        {
            output->SetStereo(true);
            if (direct)
                route(*output, sources.PlaybackOrFirst(available, *output));
            else if (systemPlayback)
                route(*output, sources.Playback(0, *output));
            else if (familyDefault)
            {
                if (velkTableModel)
                {
                    const std::vector<uint32_t>& table = velkTable(modelName);
                    route(*output, tablePosition < table.size()
                                       ? sources.PlaybackOrFirst(size_t{table[tablePosition]}, *output)
                                       : nullptr);
                    ++tablePosition;
                }
                else
                    route(*output, sources.Playback(0, *output));
            }
            else if (output->Index() == 0 || output->Headphone() != 0)
            {
                // Past the last mix (a unit with more headphone pairs than
                // mix pairs) the pair keeps a source it can hear: its own
                // default input, which a fresh unit plays there, else the
                // playback pair of its place, as the outputs below take.
                RoutingPin* source = sources.MixAt(mix, *output);
                if (source == nullptr)
                    source = sources.Carried(*output, output->DefaultInput());
                if (source == nullptr)
                    source = sources.PlaybackOrFirst(available, *output);
                route(*output, source);
                mix += 2;
            }
            else
                route(*output, sources.PlaybackOrFirst(available, *output));
        }
        if (output->IsAvailable())
            ++available;
        output->ApplyPreset(className, modelName, presetName);
    }
}

} // namespace

void Outputs::ApplyPreset(const std::string& className, const std::string& modelName, const std::string& presetName)
{
    const PresetSources sources(*this);
    if (presetName == "Standalone Preamp")
        applyStandalonePreamp(*this, sources, className, modelName, presetName);
    else if (presetName == "Quick-Setup Routing")
        applyQuickSetupRouting(*this, sources);
    else if (presetName == "Dual ADAT")
        applyDualAdat(*this, sources);
    else
        applyNamedRouting(*this, sources, className, modelName, presetName);
}

void Output::ApplyPreset(const std::string&, const std::string&, const std::string&)
{
    if (m_mute.SetAndMark(false))
        MarkChanged();
    if (m_nickname.SetAndMark(std::string()))
        MarkChanged();
}
