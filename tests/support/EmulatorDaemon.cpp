/*
 * Runs the emulator daemon as a child process over one system root and gives tests several ways to
 * question it. After start(), control() runs the command-line tool and reports failure in its
 * Answer, while request() talks to the daemon's socket directly and throws. The queries for the
 * log, application space and handles parse the text that one of these two returns.
 * storedSettings() reads files under the root instead, so it does not need a running daemon.
 */
#include "tests/support/EmulatorDaemon.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/TempDir.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kStoredMark = 0x5350414B; // "KAPS"

// The emulator's file name for a model or serial number.
std::string fileSafe(const std::string& name)
{
    std::string safe;
    // "Quindel QB" becomes "Quindel_QB". The cast matters because isalnum is undefined for
    // negative char values.
    for (char c : name)
        safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    return safe;
}

// Reads four bytes, lowest first: 10 01 00 00 in hex give 272. The caller makes sure that at + 3
// is still inside `bytes`.
std::uint32_t u32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

} // namespace

std::string hexOf(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char digits[3];
    for (const std::uint8_t byte : bytes)
    {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

fs::path EmulatorDaemon::shippedDevices()
{
    return sourceDir() / "resources" / "Devices";
}

EmulatorDaemon::EmulatorDaemon(fs::path root, std::vector<std::string> models, fs::path devices, fs::path profiles)
    : m_root(std::move(root))
    , m_models(std::move(models))
    , m_devices(std::move(devices))
    , m_profiles(std::move(profiles))
{
}

EmulatorDaemon::~EmulatorDaemon()
{
    stop();
}

bool EmulatorDaemon::start(std::string& why)
{
    ChildProcess::Options options;
    options.environment["KESTROVAN_SYSROOT"] = m_root.string();
    options.args = {"--devices", m_devices.string()};
    if (!m_profiles.empty())
        options.args.insert(options.args.end(), {"--profiles", m_profiles.string()});
    for (const auto& model : m_models)
        options.args.insert(options.args.end(), {"--plug", model});
    // The new child is created before the assignment drops a previous one, so a restart over the
    // same root needs stop() first.
    m_daemon = std::make_unique<ChildProcess>(binDir() / "kestrovan-emulatord", options);
    if (m_daemon->waitForOutput("kestrovan-emulatord: ready", std::chrono::seconds(30)))
        return true;
    why = m_daemon->output() + m_daemon->errors();
    return false;
}

// Gives nothing when no daemon was ever started. The ended child stays in m_daemon, so daemon()
// still returns it until the next start() replaces it.
std::optional<int> EmulatorDaemon::stop(int signalNumber)
{
    if (!m_daemon)
        return std::nullopt;
    m_daemon->signal(signalNumber);
    return m_daemon->wait(std::chrono::seconds(30));
}

std::unique_ptr<ChildProcess> EmulatorDaemon::startControl(const std::vector<std::string>& args) const
{
    ChildProcess::Options options;
    options.environment["KESTROVAN_SYSROOT"] = m_root.string();
    options.args = args;
    return std::make_unique<ChildProcess>(binDir() / "kestrovan-emuctl", options);
}

EmulatorDaemon::Answer EmulatorDaemon::control(const std::vector<std::string>& args) const
{
    auto tool = startControl(args);
    Answer answer;
    // No exit status within 30 seconds becomes -1, which makes ok() false.
    answer.status = tool->wait(std::chrono::seconds(30)).value_or(-1);
    answer.output = tool->output();
    answer.errors = tool->errors();
    return answer;
}

std::string EmulatorDaemon::request(const std::vector<std::string>& args) const
{
    // Arguments are joined by tabs and closed by a newline: "log" and "clear" travel as one line
    // with a tab between them.
    std::string request;
    for (const auto& argument : args)
        request += (request.empty() ? "" : "\t") + argument;
    request += "\n";

    const std::string path = (m_root / "run" / "emulator-control.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating zero, so a path exactly as long as sun_path is
    // already one byte too long.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("control socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        // close() may change errno, so the reason is taken first.
        const std::string why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot reach the emulator at " + path + ": " + why);
    }
    std::string answer;
    bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    // Reads until the daemon closes the connection, 10 seconds pass without data, or recv fails.
    // The loop does not tell these apart: the closing "ok" checked below decides. A short send
    // skips the loop, leaves the answer empty and so ends in the same exception.
    while (sent)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            break;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, size_t(n));
    }
    ::close(fd);
    if (answer.size() < 3 || answer.compare(answer.size() - 3, 3, "ok\n") != 0)
        throw std::runtime_error("the emulator refused \"" + args.front() + "\": " + answer);
    return answer.substr(0, answer.size() - 3);
}

std::vector<std::uint8_t> EmulatorDaemon::appSpace(const std::string& device, std::uint32_t offset,
                                                   std::uint32_t length) const
{
    const Answer answer = control({"appspace", device, std::to_string(offset), std::to_string(length)});
    std::vector<std::uint8_t> bytes;
    if (!answer.ok())
        return bytes;
    const std::string text = answer.output.substr(0, answer.output.find('\n'));
    // Takes two digits at a time, so "0a1f" gives 10 and 31. Testing at + 1 leaves out a lone last
    // digit and also holds for an empty text.
    for (std::size_t at = 0; at + 1 < text.size(); at += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
    return bytes;
}

std::vector<std::string> EmulatorDaemon::commandLog() const
{
    // Empty while the daemon cannot answer (a test may be restarting it).
    const Answer answer = control({"log"});
    std::vector<std::string> lines;
    for (auto& line : linesOf(answer.output))
        if (line != "ok")
            lines.push_back(std::move(line));
    return lines;
}

void EmulatorDaemon::clearCommandLog() const
{
    control({"log", "clear"});
}

std::vector<std::string> EmulatorDaemon::deviceHandles() const
{
    std::vector<std::string> handles;
    // Keeps what stands before the first tab, or the whole line if it has none. Unlike
    // commandLog(), this throws when the daemon is out of reach, because it goes through
    // request().
    for (const auto& line : linesOf(request({"devices"})))
        handles.push_back(line.substr(0, line.find('\t')));
    return handles;
}

std::optional<std::vector<std::uint8_t>> EmulatorDaemon::storedSettings(const std::string& model) const
{
    // One folder per device (model and serial number), one file per segment.
    const fs::path devices = m_root / "emulator" / "devices";
    // The dash closes the model's part of the folder name: "Quindel_QB-" does not match a folder
    // that starts with "Quindel_QB2-".
    const std::string prefix = fileSafe(model) + "-";
    std::error_code error;
    for (fs::directory_iterator it(devices, error), end; !error && it != end; it.increment(error))
    {
        if (!it->path().filename().string().starts_with(prefix))
            continue;
        for (fs::directory_iterator file(it->path(), error), last; !error && file != last; file.increment(error))
        {
            const std::string name = file->path().filename().string();
            // A device folder without this segment is passed over and the search goes on; the
            // first segment found decides, even when its header is rejected.
            if (!name.starts_with("nvm-") || !name.ends_with("-App_Settings.bin"))
                continue;
            const std::string text = readFile(file->path());
            const std::vector<std::uint8_t> segment(text.begin(), text.end());
            if (segment.size() < 8 || u32(segment, 0) != kStoredMark)
                return std::nullopt;
            // The mark and the length take the first 8 bytes. A file of 20 bytes whose header says
            // 272 gives the 12 that are there.
            const std::size_t length = std::min<std::size_t>(u32(segment, 4), segment.size() - 8);
            return std::vector<std::uint8_t>(segment.begin() + 8, segment.begin() + 8 + static_cast<long>(length));
        }
    }
    return std::nullopt;
}

} // namespace testsupport
