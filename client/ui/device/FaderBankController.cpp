/*
 * Builds the strips once, one per mixer input, and afterwards changes what each is bound to. Both
 * setMix() and the watched controls lead to refresh(), which pairs mixer and mix inputs by index,
 * sorts the pairs by source and offers them to the strips in turn. Without a mixer or a mix,
 * refresh() returns before touching a strip.
 */
#include "client/ui/device/FaderBankController.h"

#include "client/model/Inputs.h"
#include "client/model/Mixer.h"
#include "client/ui/device/ChannelStripController.h"

#include <algorithm>

// m_config is declared before m_view, which takes its view, and m_filter comes last because it
// moves from the filter that m_config reads.
FaderBankController::FaderBankController(Mixer* mixer, Filter filter, const std::string& title)
    : m_config(mixer, this, filter)
    , m_view(title, *m_config.getView())
    , m_mixer(mixer)
    , m_filter(std::move(filter))
{
    if (!m_mixer)
        return;
    for (const auto& mixerInput : m_mixer->getInputs())
    {
        auto strip = std::make_shared<ChannelStripController>();
        m_view.addStrip(*strip->getView());
        m_strips.push_back(strip);
        const std::shared_ptr<Control> watched[] = {mixerInput->getSource(), mixerInput->getStereo()};
        for (const auto& property : watched)
            if (property)
                m_watches.emplace_back(property, [this] { refresh(); });
    }
}

FaderBankController::~FaderBankController()
{
    // The callbacks run refresh(), which uses the pairs and strips, so the watches go first.
    m_watches.clear();
    m_pairs.clear();
    for (const auto& strip : m_strips)
        m_view.getRow().removeChildComponent(strip->getView());
    m_strips.clear();
}

void FaderBankController::setMix(Mix* mix)
{
    m_mix = mix;
    refresh();
}

void FaderBankController::refresh()
{
    if (!m_mix || !m_mixer)
        return;
    const auto mixInputs = m_mix->getInputs();
    const auto mixerInputs = m_mixer->getInputs();
    m_pairs.clear();
    for (std::size_t i = 0; i < std::min(mixInputs.size(), mixerInputs.size()); ++i)
        m_pairs.emplace_back(mixerInputs[i].get(), mixInputs[i].get());
    // An input with no source counts as -1 and sorts ahead of sources from 0 up. With sources 4,
    // none and 2 the order is second, third, first; equal sources keep the mixer's order.
    auto sourceOf = [](const MixerInput* input) { return input->getSource() ? input->getSource()->getValue() : -1; };
    std::stable_sort(m_pairs.begin(), m_pairs.end(),
                     [&](const auto& a, const auto& b) { return sourceOf(a.first) < sourceOf(b.first); });

    bool firstGiven = false;
    for (std::size_t i = 0; i < m_strips.size(); ++i)
    {
        auto& strip = *m_strips[i];
        if (i < m_pairs.size())
        {
            auto [mixerInput, mixInput] = m_pairs[i];
            const auto* source = mixerInput->getSourceInput();
            // A rejected pair still uses up its strip, which is emptied below; the first accepted
            // pair gets the first-in-bank mark.
            if (source && m_filter && m_filter(*source))
            {
                strip.setMixerInput(mixerInput);
                strip.setMixInput(mixInput);
                strip.getStripView().setFirstInBank(!firstGiven);
                firstGiven = true;
                continue;
            }
        }
        strip.setMixerInput(nullptr);
        strip.setMixInput(nullptr);
    }
}

void FaderBankController::setPansVisible(bool visible)
{
    for (const auto& strip : m_strips)
        strip->getStripView().setPanVisible(visible);
}
