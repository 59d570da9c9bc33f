#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ProtocolClient.h"

namespace robustness {

using namespace std::chrono_literals;

// A client of the running server that follows its devices: it approves
// itself as a client on the server's machine, and every frame it reads passes
// through one place that notes device arrivals and removals, so a test can
// wait for one message without losing the others.
class DeviceClient
{
public:
    struct Arrival
    {
        std::uint32_t id = 0;
        std::string model;
        std::string description; // the "device" element
    };

    explicit DeviceClient(std::uint16_t port);

    const std::vector<Arrival>& arrivals() const { return m_arrivals; }
    const std::vector<std::uint32_t>& removals() const { return m_removals; }
    bool removed(std::uint32_t id) const;

    // Called with every frame this client reads, from its first on.
    void onEveryFrame(std::function<void(const std::string&)> observer) { m_observer = std::move(observer); }

    // The next frame (noted), or nothing when none comes in time.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 10s);
    // Reads until a frame satisfies `match`; every frame read is returned,
    // the matching one last. Empty `matched` when none did in time.
    std::vector<std::string> readUntil(const std::function<bool(const std::string&)>& match, bool& matched,
                                       std::chrono::milliseconds timeout = 20s);

    // Waits for an arrival of `model` with an id above `after`; its id.
    std::optional<std::uint32_t> waitForArrival(const std::string& model, std::uint32_t after = 0,
                                                std::chrono::milliseconds timeout = 30s);
    bool waitForRemoval(std::uint32_t id, std::chrono::milliseconds timeout = 20s);

    // Subscribes to a device; its value bundle, once it came.
    std::optional<std::string> subscribe(std::uint32_t id);
    // Sends a nickname set without waiting.
    void sendNickname(std::uint32_t id, const std::string& nickname);
    // Sends a set of one item without waiting.
    void sendSet(std::uint32_t id, std::uint32_t item, const std::string& value);
    // Sends a keep-alive without waiting for its echo.
    void sendKeepAlive() { m_connection.send("<keep-alive/>"); }
    // The description of the device `id` as its arrival gave it; empty when
    // none came.
    std::string description(std::uint32_t id) const;
    // Sets the nickname and waits for its echo.
    bool setNickname(std::uint32_t id, const std::string& nickname, std::chrono::milliseconds timeout = 20s);
    // The keep-alive answered: the server serves this client.
    bool served();

private:
    void note(const std::string& message);

    testsupport::ProtocolClient m_connection;
    std::function<void(const std::string&)> m_observer;
    std::vector<Arrival> m_arrivals;
    std::vector<std::uint32_t> m_removals;
};

// The nickname item of every device (the first id after the two unused).
constexpr std::uint32_t kNicknameItem = 2;
// Where the reference interfaces keep their nickname: 32 bytes at 0x20.
constexpr std::uint32_t kNicknameOffset = 0x20;
constexpr std::uint32_t kNicknameLength = 32;

std::string nicknameSet(std::uint32_t id, const std::string& nickname);
// True when `message` is a value report of device `id` that gives `item` the value `value`.
bool reportsItem(const std::string& message, std::uint32_t id, std::uint32_t item, const std::string& value);
// The id of the first item `name` after the element `section` starts in a
// device description ("<inputs", "gain"); nothing when there is none.
std::optional<std::uint32_t> itemIdIn(const std::string& description, const std::string& section,
                                      const std::string& name);
// True when `message` is a value report of device `id` that gives the
// nickname `nickname`.
bool reportsNickname(const std::string& message, std::uint32_t id, const std::string& nickname);
// The nickname field as the device holds it: the text and zero bytes.
std::vector<std::uint8_t> nicknameField(const std::string& nickname);

} // namespace robustness
