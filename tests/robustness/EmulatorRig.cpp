/*
 * Runs the emulator daemon as a child process for the tests and talks to it through a second,
 * short-lived control tool. Both children get the same root folder in their environment, which is
 * how a command reaches the daemon of this rig. start() comes before any command; commands and
 * their parsed answers pass through control(), while storedSettings() bypasses the tool and reads
 * the files under that root.
 */
#include "tests/robustness/EmulatorRig.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <system_error>

#include "tests/support/TempDir.h"

namespace robustness {

namespace fs = std::filesystem;
using testsupport::ChildProcess;

namespace {

// Compared with a value read low byte first, so the file itself begins with the byte 0x4B, 'K'.
constexpr std::uint32_t kStoredMark = 0x5350414B; // "KAPS"

// The emulator's file name for a model or serial number.
std::string fileSafe(const std::string& name)
{
    // Each character outside letters, digits, '_' and '-' becomes one '_', so "Quindel QD" gives
    // "Quindel_QD".
    std::string safe;
    for (char c : name)
        safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    return safe;
}

// Reads four bytes, lowest first: 08 01 00 00 gives 0x108, or 264. The caller must make sure that
// at + 3 is inside the vector, as nothing is checked here.
std::uint32_t u32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16
           | std::uint32_t(bytes[at + 3]) << 24;
}

} // namespace

std::string hexOf(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    // Two digits and the terminating null that snprintf writes.
    char digits[3];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

EmulatorRig::EmulatorRig(fs::path root, std::vector<std::string> models)
    : m_root(std::move(root))
    , m_models(std::move(models))
{
}

EmulatorRig::~EmulatorRig()
{
    stop();
}

// Returns true only once the daemon has printed its ready line. If that does not come within 30
// seconds, why receives what the daemon printed.
bool EmulatorRig::start(std::string& why)
{
    ChildProcess::Options options;
    options.environment["KESTROVAN_SYSROOT"] = m_root.string();
    // The shipped descriptions, as the server reads them.
    options.args = {"--devices", (testsupport::sourceDir() / "resources" / "Devices").string()};
    for (const auto& model : m_models)
        options.args.insert(options.args.end(), {"--plug", model});
    m_daemon = std::make_unique<ChildProcess>(testsupport::binDir() / "kestrovan-emulatord", options);
    if (m_daemon->waitForOutput("kestrovan-emulatord: ready", std::chrono::seconds(30)))
        return true;
    why = m_daemon->output() + m_daemon->errors();
    return false;
}

// Empty if start() was never called, which lets the destructor call it in any state.
std::optional<int> EmulatorRig::stop(int signalNumber)
{
    if (!m_daemon)
        return std::nullopt;
    m_daemon->signal(signalNumber);
    const auto status = m_daemon->wait(std::chrono::seconds(30));
    return status;
}

std::unique_ptr<ChildProcess> EmulatorRig::startControl(const std::vector<std::string>& args) const
{
    ChildProcess::Options options;
    options.environment["KESTROVAN_SYSROOT"] = m_root.string();
    options.args = args;
    return std::make_unique<ChildProcess>(testsupport::binDir() / "kestrovan-emuctl", options);
}

EmulatorRig::Answer EmulatorRig::control(const std::vector<std::string>& args) const
{
    auto tool = startControl(args);
    Answer answer;
    // -1 stands for a tool that gave no exit status within the time limit.
    answer.status = tool->wait(std::chrono::seconds(30)).value_or(-1);
    answer.output = tool->output() + tool->errors();
    return answer;
}

std::vector<std::uint8_t> EmulatorRig::appSpace(const std::string& device, std::uint32_t offset,
                                                std::uint32_t length) const
{
    const Answer answer = control({"appspace", device, std::to_string(offset), std::to_string(length)});
    std::vector<std::uint8_t> bytes;
    if (!answer.ok())
        return bytes;
    const std::string text = answer.output.substr(0, answer.output.find('\n'));
    // Two digits make one byte: "0aff" gives 0x0A, 0xFF. Comparing at + 1 keeps an empty line or a
    // lone last digit from being read as a pair.
    for (std::size_t at = 0; at + 1 < text.size(); at += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
    return bytes;
}

std::vector<std::string> EmulatorRig::commandLog() const
{
    const Answer answer = control({"log"});
    std::vector<std::string> lines;
    std::istringstream text(answer.output);
    for (std::string line; std::getline(text, line);) {
        if (line != "ok")
            lines.push_back(line);
    }
    return lines;
}

void EmulatorRig::clearCommandLog() const
{
    control({"log", "clear"});
}

std::optional<std::vector<std::uint8_t>> EmulatorRig::storedSettings(const std::string& model) const
{
    // One folder per device (model and serial number), one file per segment.
    const fs::path devices = m_root / "emulator" / "devices";
    // The closing dash keeps "Quindel_Q" from matching a folder that starts with "Quindel_QD-".
    const std::string prefix = fileSafe(model) + "-";
    std::error_code error;
    // With an error code the iterators do not throw, so a missing folder simply ends in an empty
    // result.
    for (fs::directory_iterator it(devices, error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().starts_with(prefix))
            continue;
        for (fs::directory_iterator file(it->path(), error), last; !error && file != last; file.increment(error)) {
            const std::string name = file->path().filename().string();
            if (!name.starts_with("nvm-") || !name.ends_with("-App_Settings.bin"))
                continue;
            const std::string text = testsupport::readFile(file->path());
            const std::vector<std::uint8_t> segment(text.begin(), text.end());
            // The header is eight bytes, the mark and then the length; the size test must come
            // first because u32() does not check.
            if (segment.size() < 8 || u32(segment, 0) != kStoredMark)
                return std::nullopt;
            // The stored length is capped at what the file holds: a 20-byte file that claims 100
            // yields 12 bytes.
            const std::size_t length = std::min<std::size_t>(u32(segment, 4), segment.size() - 8);
            return std::vector<std::uint8_t>(segment.begin() + 8, segment.begin() + 8 + static_cast<long>(length));
        }
    }
    return std::nullopt;
}

} // namespace robustness
