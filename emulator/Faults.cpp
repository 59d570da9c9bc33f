// Injected faults: matching command faults to commands, and the setters.

#include "emulator/EmulatorInternals.h"

namespace emulator {

// Stores the injected faults and picks those that strike a given command. The setters overwrite
// their value under the mutex, except addCommandFault, which appends. takeCommandFaults walks that
// list in order of addition, drops expired entries, uses up counted ones and returns at most one
// of each kind. It takes no lock, so its caller must hold the mutex.
MatchedFaults InjectedFaults::takeCommandFaults(uint16_t category, uint16_t command, uint64_t handle)
{
    MatchedFaults matched;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = commands.begin(); it != commands.end();)
    {
        // A default time point means no deadline. Expiry is checked before matching, so a late
        // fault never strikes.
        if (it->until != std::chrono::steady_clock::time_point{} && now >= it->until)
        {
            it = commands.erase(it);
            continue;
        }
        // A negative category or command matches any.
        const bool matches =
            (it->category < 0 || it->category == category) && (it->command < 0 || it->command == command);
        std::optional<CommandFault>* slot = nullptr;
        switch (it->kind)
        {
        case CommandFault::Kind::Status:
            slot = &matched.status;
            break;
        case CommandFault::Kind::AnswerLength:
            slot = &matched.answerLength;
            break;
        case CommandFault::Kind::IoctlBytes:
            slot = &matched.ioctlBytes;
            break;
        case CommandFault::Kind::Vanish:
            slot = &matched.vanish;
            break;
        case CommandFault::Kind::Refuse:
            slot = &matched.refuse;
            break;
        }
        // The first match of a kind wins; a later one keeps its count for another command. A
        // device can only vanish from a command that names one.
        if (!matches || slot->has_value() || (it->kind == CommandFault::Kind::Vanish && handle == 0))
        {
            ++it;
            continue;
        }
        *slot = *it;
        // A count of 2 strikes twice: 2 to 1 stays, 1 to 0 is erased. An entry added with 0 or
        // less is not used up by striking.
        if (it->remaining > 0 && --it->remaining == 0)
            it = commands.erase(it);
        else
            ++it;
    }
    return matched;
}

void Emulator::addCommandFault(const CommandFault& fault)
{
    std::lock_guard lock(m_mutex);
    m_faults.commands.push_back(fault);
}

void Emulator::setBusyOpen(std::chrono::milliseconds duration)
{
    std::lock_guard lock(m_mutex);
    m_faults.busyUntil = std::chrono::steady_clock::now() + duration;
}

void Emulator::setDriverMinimum(uint32_t minimum)
{
    std::lock_guard lock(m_mutex);
    m_faults.driverMinimum = minimum == 0 ? kDriverInterfaceVersion : minimum;
}

void Emulator::failNextWaits(int count)
{
    std::lock_guard lock(m_mutex);
    m_faults.failWaits = count;
}

void Emulator::malformNextWaits(int count)
{
    std::lock_guard lock(m_mutex);
    m_faults.malformWaits = count;
}

void Emulator::setExtraHandles(uint32_t count)
{
    std::lock_guard lock(m_mutex);
    m_faults.extraHandles = count;
}

void Emulator::setEraseNeverCompletes(bool on)
{
    std::lock_guard lock(m_mutex);
    m_faults.device.eraseNeverCompletes = on;
}

void Emulator::setCrcMismatch(bool on)
{
    std::lock_guard lock(m_mutex);
    m_faults.device.crcMismatch = on;
}

void Emulator::setResetMidway(bool on)
{
    std::lock_guard lock(m_mutex);
    m_faults.resetMidway = on;
}

void Emulator::clearFaults()
{
    std::lock_guard lock(m_mutex);
    // Also discards queued command faults and unspent wait counts.
    m_faults = {};
}

} // namespace emulator
