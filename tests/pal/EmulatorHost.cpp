/*
 * Records what the library tells its host as text lines that tests can search and compare.
 * deviceAdded numbers each arriving device and gives it a Delegate whose callbacks go through note
 * into one journal, prefixed with that device's tag. One mutex guards the journal and both maps.
 * Because note and tagOf take it themselves, a method must have released it before calling them.
 */
#include "tests/pal/EmulatorHost.h"

#include <cstdio>

namespace paltest {

std::filesystem::path fixtureFolder()
{
    return PAL_TEST_FIXTURES;
}

class JournalHost::Delegate : public Pal::DeviceDelegate
{
public:
    Delegate(JournalHost& host, std::string tag) : m_host(host), m_tag(std::move(tag)) {}

    void mount() override { m_host.note(m_tag + " mount"); }
    void unmount() override { m_host.note(m_tag + " unmount"); }
    void firmwareProgress(unsigned int percent, FirmwareOperation operation) override
    {
        // The operation's number comes before the percentage, so operation 0 at 100 percent on d1
        // reads "d1 progress 0 100".
        m_host.note(m_tag + " progress " + std::to_string(static_cast<int>(operation)) + " " + std::to_string(percent));
    }
    void sampleRateChanged() override { m_host.note(m_tag + " sampleRate"); }
    void clockSourceChanged() override { m_host.note(m_tag + " clockSource"); }
    void clockLockChanged() override { m_host.note(m_tag + " clockLock"); }
    void bufferSizeChanged() override { m_host.note(m_tag + " bufferSize"); }
    void userDcpReceived(unsigned int mask) override
    {
        char text[24];
        std::snprintf(text, sizeof text, "0x%08X", mask);
        m_host.note(m_tag + " user " + text);
    }

private:
    JournalHost& m_host;
    std::string m_tag;
};

JournalHost::JournalHost() = default;

JournalHost::~JournalHost()
{
    // Devices can outlive this host through shared pointers held elsewhere, so their raw delegate
    // pointers are cleared before m_delegates frees the objects.
    std::lock_guard lock(m_mutex);
    for (auto& [tag, device] : m_devices)
        device->setDelegate(nullptr);
}

void JournalHost::deviceAdded(std::shared_ptr<Pal::Device> device)
{
    std::string tag;
    {
        // The inner block ends the lock before note is called, which would otherwise lock the same
        // non-recursive mutex again.
        std::lock_guard lock(m_mutex);
        tag = "d" + std::to_string(++m_next);
        auto delegate = std::make_unique<Delegate>(*this, tag);
        device->setDelegate(delegate.get());
        m_delegates[tag] = std::move(delegate);
        m_devices[tag] = device;
    }
    note(tag + " added");
}

void JournalHost::deviceRemoved(std::shared_ptr<Pal::Device> device)
{
    // The entry stays in m_devices, so a removed device can still be looked up by its tag, and
    // deviceCount counts arrivals, not devices present.
    note(tagOf(device.get()) + " removed");
}

void JournalHost::note(const std::string& line)
{
    std::lock_guard lock(m_mutex);
    m_journal.push_back(line);
}

std::vector<std::string> JournalHost::journal() const
{
    std::lock_guard lock(m_mutex);
    return m_journal;
}

void JournalHost::clearJournal()
{
    std::lock_guard lock(m_mutex);
    m_journal.clear();
}

bool JournalHost::has(const std::string& line) const
{
    std::lock_guard lock(m_mutex);
    return std::find(m_journal.begin(), m_journal.end(), line) != m_journal.end();
}

bool JournalHost::waitFor(const std::string& line, std::chrono::milliseconds timeout) const
{
    return testsupport::waitUntil([&] { return has(line); }, timeout);
}

std::vector<std::string> JournalHost::linesOf(const std::string& tag) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    // The space after the tag keeps "d1" from matching lines of "d10"; "d1 mount" comes back as
    // "mount".
    for (const auto& line : m_journal)
        if (line.rfind(tag + " ", 0) == 0)
            lines.push_back(line.substr(tag.size() + 1));
    return lines;
}

std::shared_ptr<Pal::Device> JournalHost::device(const std::string& tag) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find(tag);
    return it == m_devices.end() ? nullptr : it->second;
}

std::string JournalHost::tagOf(const Pal::Device* device) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& [tag, d] : m_devices)
        if (d.get() == device)
            return tag;
    return "?";
}

size_t JournalHost::deviceCount() const
{
    std::lock_guard lock(m_mutex);
    return m_devices.size();
}

emulator::EmulatorOptions PalEmulatorTest::options() const
{
    return optionsFor(fixtureFolder(), fixtureFolder(), std::chrono::milliseconds(50));
}

} // namespace paltest
