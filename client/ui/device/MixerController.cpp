/*
 * Keeps the fader banks and the overlay in step with the selected output through three watches. A
 * new selection or a changed source runs showMix, which hands the mix to both banks; a changed
 * stereo flag runs stereoChanged, which touches only the pans; a changed mixer availability goes
 * straight to refresh. The first two end in refresh as well, which rebuilds the overlay's state
 * from the model instead of patching the old one.
 */
#include "client/ui/device/MixerController.h"

#include "client/model/Device.h"
#include "client/ui/foundation/UiConstants.h"

namespace {

// Yields null when the output has no device. An output without a source property is looked up as
// id 0.
std::shared_ptr<Control> sourceControl(const Output& output)
{
    const auto device = output.getDevice();
    if (!device)
        return nullptr;
    return device->findControl(output.getSource() ? output.getSource()->getValue() : 0);
}

bool stereoOf(const Output& output)
{
    return output.getStereo() && output.getStereo()->getValue();
}

} // namespace

// This filter and the playback one exclude each other, so an input passes at most one of them, and
// an unnamed input passes neither.
bool isHardwareMixerSource(const Input& input)
{
    return input.getType() != InputPlayback && !input.getName().empty();
}

bool isPlaybackMixerSource(const Input& input)
{
    return input.getType() == InputPlayback && !input.getName().empty();
}

MixerController::MixerController(Mixer* mixer, Listenable<SelectedOutputListener>* outputSelection)
    : m_mixer(mixer)
    , m_hardwareBank(mixer, isHardwareMixerSource, UiConstants::kTextHardwareInputs)
    , m_playbackBank(mixer, isPlaybackMixerSource, UiConstants::kTextSoftwarePlayback)
    , m_outputSelection(outputSelection)
{
    // The banks and the availability are in place before the selection's
    // first report, so the overlay's first state already reads them.
    if (m_mixer && !m_mixer->getInputs().empty())
    {
        m_view.setTopBank(m_hardwareBank.getView());
        m_view.setBottomBank(m_playbackBank.getView());
    }
    if (m_mixer)
    {
        m_availability = m_mixer->getAvailable();
        m_availabilityWatch = ControlWatch(m_availability, [this] { refresh(); });
    }
    if (m_outputSelection)
        m_outputSelection->addListener(this);
}

MixerController::~MixerController()
{
    // The selection holds a plain pointer to this controller, so it must be dropped here. The
    // selection has to outlive the controller for this call to be valid.
    if (m_outputSelection)
        m_outputSelection->removeListener(this);
}

void MixerController::selectedOutputChanged(Output* output)
{
    // The pointer is set before the watches and showMix, which all work on m_selectedOutput.
    // Assigning new watches replaces those on the previous output.
    m_selectedOutput = output;
    m_sourceWatch = ControlWatch(output ? output->getSource() : nullptr, [this] { showMix(); });
    m_stereoWatch = ControlWatch(output ? output->getStereo() : nullptr, [this] { stereoChanged(); });
    showMix();
}

// The result carries no ownership: the shared pointer from the lookup ends with the return
// statement. A source that is not a mix gives null.
Mix* MixerController::sourceMix() const
{
    if (!m_selectedOutput)
        return nullptr;
    return dynamic_cast<Mix*>(sourceControl(*m_selectedOutput).get());
}

void MixerController::showMix()
{
    if (!m_selectedOutput)
        return;
    Mix* mix = sourceMix();
    const bool stereo = stereoOf(*m_selectedOutput);
    for (auto* bank : {&m_hardwareBank, &m_playbackBank})
    {
        bank->setMix(mix);
        bank->setPansVisible(stereo);
    }
    refresh();
}

// The mix itself is unchanged here, so the banks keep it. m_selectedOutput is used unchecked, so
// this may run only while an output is selected.
void MixerController::stereoChanged()
{
    const bool stereo = stereoOf(*m_selectedOutput);
    m_hardwareBank.setPansVisible(stereo);
    m_playbackBank.setPansVisible(stereo);
    refresh();
}

void MixerController::refresh()
{
    MixerBypassState state;
    if (!m_selectedOutput)
    {
        state.state = MixerBypassState::NoOutput;
    }
    else
    {
        const Output& output = *m_selectedOutput;
        const bool stereo = stereoOf(output);
        const auto source = sourceControl(output);
        // A missing source also fails this cast and counts as routed elsewhere. An unset
        // availability counts as disabled.
        if (dynamic_cast<const Mix*>(source.get()))
            state.state = m_availability && m_availability->getValue() ? MixerBypassState::MixShown
                                                                       : MixerBypassState::MixerDisabled;
        else
            state.state = MixerBypassState::RoutedElsewhere;
        if (const auto* input = dynamic_cast<const Input*>(source.get()))
        {
            // The type index counts from 0, while 0 tells the overlay to draw no number. Index 4
            // becomes 5, and a stereo figure then shows 5 and 6.
            state.number = static_cast<int>(input->getTypeIndex()) + 1;
            state.typeName = inputTypeName(input->getType());
            state.sourceName = stereo ? input->getStereoName() : input->getName();
        }
        state.outputName = stereo ? output.getStereoName() : output.getName();
        state.stereo = stereo;
    }
    m_view.getOverlay().setState(state);
    // While the overlay covers the banks, their faders are withheld from accessibility clients
    // too.
    const bool accessible = state.state == MixerBypassState::MixShown;
    for (auto* bank : {m_view.getTopBank(), m_view.getBottomBank()})
        if (bank)
            bank->setAccessible(accessible);
}
