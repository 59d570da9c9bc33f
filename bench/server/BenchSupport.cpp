/*
 * Gives the server benchmarks their common parts: command-line options, a rig with a server,
 * clients that time what they see, and readings of a process's CPU time and memory. A BenchClient
 * learns ids, models and descriptions from arrival messages, and its lookups work on what it has
 * learnt, so waitForDevices comes before deviceOf, itemId and subscribe. Bystanders goes through
 * those steps in its constructor, ready for echoNicknameSets and plugAgainAndAgain. Latencies are
 * appended in microseconds to vectors of the caller, and a wait that times out adds no time.
 */
#include "bench/server/BenchSupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <ctime>
#include <unistd.h>

namespace serverbench {

// Turns the rig's command log into entries of sequence number and command. A line such as "17 0x3f
// 33/2 [" gives 17 with "33/2", and "18 opened" gives 18 with an empty command; a line without a
// leading number is left out.
std::vector<LogEntry> readLog(BenchRig& rig)
{
    // "<seq> <handle> <category>/<command> [<request bytes>] status=..."
    static const std::regex kCommand("^(\\d+) 0x[0-9a-fA-F]+ (\\d+/\\d+) \\[");
    // Tried second, because it matches command lines too and would lose their command.
    static const std::regex kAny("^(\\d+) ");
    std::vector<LogEntry> entries;
    for (const auto& line : rig.commandLog())
    {
        std::smatch found;
        if (std::regex_search(line, found, kCommand))
            entries.push_back({std::stoul(found[1].str()), found[2].str()});
        else if (std::regex_search(line, found, kAny))
            entries.push_back({std::stoul(found[1].str()), {}});
    }
    return entries;
}

unsigned long lastSequence(BenchRig& rig)
{
    const auto lines = rig.commandLog();
    // stoul stops at the first character that is not a digit, so it reads just the leading number;
    // an empty log gives 0.
    return lines.empty() ? 0 : std::stoul(lines.back());
}

// Both the rig's setup and the local clients' details take it from here, so the two stay the same.
const char* const kMachineGuid = "7c1e52a4-3d90-4b6f-8e21-bench0000001";

bool admitOnce(std::uint16_t port, const std::string& source, const std::string& hostname, const std::string& key,
               Admission& admission)
{
    // Counted before the attempt, so one that fails shows as attempts above admitted; a time is
    // added just for an admission.
    ++admission.attempts;
    const auto started = Clock::now();
    try
    {
        testsupport::ProtocolClient client(port, source);
        client.sendDetails(hostname, key);
        // Sent straight after the details, without waiting for a reply; its echo is the sign that
        // the client was admitted.
        client.send("<keep-alive/>");
        if (!client.receiveStartingWith("<keep-alive/>", 10s))
            return false;
        // Covers connecting, the details and the echo, but not the leaving.
        admission.times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        ++admission.admitted;
        client.leave();
        return true;
    }
    catch (const std::exception&)
    {
        return false; // closed while it sent
    }
}

// Looks at `running` once a cycle, so a caller joining this thread may wait for a whole cycle:
// about a second, or some 21 s when the arrival is late or missing. A removal that is not seen
// within 10 s ends the loop with the model unplugged.
void plugAgainAndAgain(BenchRig& rig, const std::string& model, testsupport::ProtocolClient& watch,
                       const std::atomic<bool>& running, bool keepAlive, int& plugs, std::vector<double>& arrivals)
{
    while (running)
    {
        std::this_thread::sleep_for(500ms); // the plugging's pace, not a wait
        if (keepAlive)
            watch.send("<keep-alive/>");
        rig.control({"unplug", model});
        // The removal is awaited first, so that the arrival awaited below belongs to the plug that
        // follows it.
        if (!watch.receiveStartingWith("<device-removal", 10s))
            break;
        std::this_thread::sleep_for(500ms);
        // Started before the plug command, so its own time is part of the figure.
        const auto plugged = Clock::now();
        rig.control({"plug", model});
        ++plugs;
        if (watch.receiveStartingWith("<device-arrival>", 10s))
            arrivals.push_back(std::chrono::duration<double, std::micro>(Clock::now() - plugged).count());
    }
}

// ---- Options ----

Options::Options(int argc, char** argv, const char* summary,
                 const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& known)
{
    auto usage = [&] {
        std::cout << summary << "\n\nOptions:\n";
        for (const auto& [name, entry] : known)
            std::cout << "  --" << name << " VALUE   " << entry.second << " (default " << entry.first << ")\n";
    };
    // Defaults go in first, which also makes the keys of m_values the list of names the loop below
    // accepts.
    for (const auto& [name, entry] : known)
        m_values[name] = entry.first;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            usage();
            std::exit(0);
        }
        // Takes "--name value" only: "--name=value" is refused because the whole text after the
        // dashes is looked up as the name, and so is a name with nothing after it.
        if (!arg.starts_with("--") || !m_values.contains(arg.substr(2)) || i + 1 >= argc)
        {
            std::cerr << "unknown option or missing value: " << arg << "\n";
            usage();
            std::exit(2);
        }
        // Steps over the value, whatever it looks like; an option given twice keeps its last
        // value.
        m_values[arg.substr(2)] = argv[++i];
    }
}

// Converts when a case asks, so a bad value is reported then and not at start-up. A name that is
// not in the option list throws std::out_of_range from the at() in the handler.
long Options::number(const std::string& name) const
{
    try
    {
        return std::stol(m_values.at(name));
    }
    catch (const std::exception&)
    {
        throw std::runtime_error("--" + name + " needs a whole number, not \"" + m_values.at(name) + "\"");
    }
}

double Options::real(const std::string& name) const
{
    try
    {
        return std::stod(m_values.at(name));
    }
    catch (const std::exception&)
    {
        throw std::runtime_error("--" + name + " needs a number, not \"" + m_values.at(name) + "\"");
    }
}

// ---- Figures ----

double cpuSeconds(pid_t pid)
{
    // The process's CPU clock counts in nanoseconds, threads that ended
    // included; /proc's utime and stime only in ticks of 10 ms, which is
    // 0.07 % of a core over a 15 s window.
    clockid_t clock{};
    timespec now{};
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &now) == 0)
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    // Used when the clock of the process cannot be found or read.
    return testsupport::statCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

// Reads one size from the process's status file: in "VmHWM:   131072 kB" stol skips the blanks and
// stops before the unit, giving 131072. Returns 0 when the field is missing or the process has
// gone, so 0 is not a measured size.
long statusKb(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return 0;
}

// ---- BenchRig ----

BenchRig::BenchRig(const std::string& name) : ServerRig(Setup{"sonavir-bench-" + name, kMachineGuid, std::nullopt}) {}

void BenchRig::startServer()
{
    StartOptions options;
    options.traceMask = 0x25;
    ServerRig::startServer(options);
}

std::string setCommand(std::uint32_t device, const std::string& item, const std::string& value)
{
    // The value goes in as it is, without XML escaping, so it must not hold quotes, ampersands or
    // angle brackets.
    return "<set devid=\"" + std::to_string(device) + "\"><item id=\"" + item + "\" value=\"" + value + "\"/></set>";
}

// ---- BenchClient ----

BenchClient::BenchClient(std::uint16_t port, const std::string& hostname) : m_client(port)
{
    m_client.sendDetails(hostname, kMachineGuid);
}

// Notes the devices of one arrival message, which may describe several, and returns their models
// in order. An id seen before keeps its place in m_ids and gets the new model and description, so
// m_ids counts distinct devices.
std::vector<std::string> BenchClient::noteArrival(const std::string& message)
{
    static const std::regex kDevice("<device id=\"(\\d+)\"[^>]*? model=\"([^\"]*)\"");
    std::vector<std::string> models;
    std::vector<std::pair<std::uint32_t, std::size_t>> starts;
    for (std::sregex_iterator it(message.begin(), message.end(), kDevice), end; it != end; ++it)
    {
        const auto id = static_cast<std::uint32_t>(std::stoul((*it)[1].str()));
        if (!m_models.contains(id))
            m_ids.push_back(id);
        m_models[id] = (*it)[2].str();
        models.push_back((*it)[2].str());
        starts.emplace_back(id, static_cast<std::size_t>(it->position()));
    }
    for (std::size_t i = 0; i < starts.size(); ++i)
    {
        // A description runs from its device tag to the next one, or to the end of the message:
        // tags at 16 and 900 in 1500 characters give pieces of 884 and 600.
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1].second : message.size();
        m_descriptions[starts[i].first] = message.substr(starts[i].second, end - starts[i].second);
    }
    return models;
}

// Returns at once when enough devices are known already, and throws when the time runs out or the
// connection closes first. Messages other than arrivals that come meanwhile are dropped.
void BenchClient::waitForDevices(std::size_t count, std::chrono::milliseconds timeout)
{
    // Arrivals of many interfaces take longer than the server's keep-alive
    // time-out: the client sends its keep-alives meanwhile, as the GUI does.
    constexpr auto kKeepAlivePeriod = 2s;
    const auto deadline = Clock::now() + timeout;
    auto lastSent = Clock::now();
    while (m_ids.size() < count && !m_client.closed())
    {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        if (now - lastSent >= kKeepAlivePeriod)
        {
            m_client.send("<keep-alive/>");
            lastSent = now;
        }
        // Waits until the deadline or the next keep-alive, whichever is sooner: 0.5 s after the
        // last one that is at most 1.5 s.
        const auto slice = std::min(deadline, lastSent + kKeepAlivePeriod) - now;
        const auto message = m_client.receive(std::chrono::duration_cast<std::chrono::milliseconds>(slice));
        if (message && message->starts_with("<device-arrival>"))
            noteArrival(*message);
    }
    if (m_ids.size() < count)
        throw std::runtime_error("only " + std::to_string(m_ids.size()) + " of " + std::to_string(count) +
                                 " devices arrived at the client");
}

std::uint32_t BenchClient::deviceOf(const std::string& model) const
{
    // In order of arrival, so of two devices of the same model the first to arrive is taken.
    for (const auto id : m_ids)
        if (m_models.at(id) == model)
            return id;
    throw std::runtime_error("no device of model " + model + " arrived");
}

// The id of the first such element in the device's description, kept as text for use in commands.
// The element name becomes part of a regular expression, so it must be free of special characters;
// a device that has not arrived throws from at().
std::string BenchClient::itemId(std::uint32_t device, const std::string& element) const
{
    const std::regex item("<" + element + " id=\"(\\d+)\"");
    std::smatch found;
    const std::string& description = m_descriptions.at(device);
    if (!std::regex_search(description, found, item))
        throw std::runtime_error("device " + std::to_string(device) + " has no " + element + " control");
    return found[1].str();
}

// Like itemId but gathers every match, and gives an empty set when there is none. The ids sort as
// text, "10" before "9".
std::set<std::string> BenchClient::itemIds(std::uint32_t device, const std::string& element) const
{
    const std::regex item("<" + element + " id=\"(\\d+)\"");
    const std::string& description = m_descriptions.at(device);
    std::set<std::string> ids;
    for (std::sregex_iterator it(description.begin(), description.end(), item), end; it != end; ++it)
        ids.insert((*it)[1].str());
    return ids;
}

void BenchClient::subscribe(std::uint32_t device)
{
    const std::string id = std::to_string(device);
    m_client.send("<device-subscribe devid=\"" + id + "\" subscribe=\"true\"/>");
    // Waits for the first values, so they are out of the way before the caller waits for an echo.
    // The closing quote keeps device 3 from matching 31.
    if (!m_client.receiveStartingWith("<set devid=\"" + id + "\">", 30s))
        throw std::runtime_error("no value bundle after subscribing to device " + id);
}

void echoNicknameSets(testsupport::ProtocolClient& connection, std::uint32_t device, const std::string& nickname,
                      double seconds, std::chrono::milliseconds pace, std::vector<double>& echoes)
{
    const std::string bundle = "<set devid=\"" + std::to_string(device) + "\">";
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    // The time is checked before a set is sent, so the last one can run past the end by its 30 s
    // wait.
    for (int i = 0; Clock::now() < end; ++i)
    {
        // Alternates between "Mine 0" and "Mine 1", so a set changes the value and the echo of the
        // one just before cannot pass for its own.
        const std::string value = "Mine " + std::to_string(i % 2);
        const std::string echo = "<item id=\"" + nickname + "\" value=\"" + value + "\"/>";
        const auto sent = Clock::now();
        connection.send(setCommand(device, nickname, value));
        if (connection.receiveMatching(
                [&](const std::string& m) { return m.starts_with(bundle) && m.find(echo) != std::string::npos; }, 30s))
            echoes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        if (pace.count() > 0)
            std::this_thread::sleep_for(pace); // the client's pace, not a wait
    }
}

namespace {

// Waits for the rig's two devices and subscribes to the one of `model`.
std::uint32_t subscribedDevice(BenchClient& client, const std::string& model)
{
    client.waitForDevices(2);
    const std::uint32_t device = client.deviceOf(model);
    client.subscribe(device);
    return device;
}

} // namespace

// Members are initialised in the order the class declares them, whatever the order here: `device`
// needs `other`, and `nickname` needs both, so the declarations must keep that order. The rig must
// have two devices plugged, or a constructor throws.
Bystanders::Bystanders(std::uint16_t port, const std::string& setModel)
    : other(port, "bench-other")
    , device(subscribedDevice(other, setModel))
    , nickname(other.itemId(device, "nickname"))
    , watcher(port, "bench-watch")
{
    // Takes in the arrivals of the devices already plugged, so that plugAgainAndAgain does not
    // time one of them as its own plug.
    watcher.waitForDevices(2);
}

} // namespace serverbench
