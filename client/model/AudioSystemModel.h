#pragma once

// The client's picture of every reachable server and its devices, and the
// bridge between the network threads and JUCE's message thread: network
// threads only queue ServerEvents (a newer value of a control replacing the
// one still waiting, ServerEventQueue) and post a wake-up when none waits;
// the message thread applies them in processEvents, a bounded slice per
// turn; outgoing messages go the other way, from the message thread.
//
// Lock order on the network side: a connection's listener mutex, then the
// networking's consumer mutex, then this model's queue mutex.

#include "client/base/Listenable.h"
#include "client/model/DeviceRegistry.h"
#include "client/model/ServerEventQueue.h"
#include "client/model/ServerList.h"
#include "client/net/ClientNetworking.h"
#include "client/net/EventDispatcher.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>

class AudioSystemModelListener
{
public:
    virtual ~AudioSystemModelListener() = default;
    // Events wait in the queue: call processEvents (soon).
    virtual void eventsPending() = 0;
    // A message changed values only.
    virtual void modelChanged() = 0;
    // Servers or devices came, went or were replaced.
    virtual void devicesChanged() = 0;
};

class AudioSystemModel : public Listenable<AudioSystemModelListener>
{
public:
    ~AudioSystemModel() override = default;
    virtual DeviceRegistry& getDevices() = 0;
    virtual ServerList& getServers() = 0;
    // Listens to the networking, then starts it (throws what its start
    // throws, and listens no more).
    virtual void start() = 0;
    virtual void stop() = 0;
    // Message thread: applies the queued events, oldest first, at most
    // kEventsPerTurn of them and no more once their texts reach
    // kTurnBytes. When events still wait (the rest of a burst, or what came
    // meanwhile), the next turn waits for a pause of kTurnPauseMs after this
    // one's end, and eventsPending comes again after it, so the message loop
    // serves the window's input and painting between turns.
    virtual void processEvents() = 0;

    static constexpr std::size_t kEventsPerTurn = 64;
    static constexpr std::size_t kTurnBytes = 256 * 1024;
    static constexpr int kTurnPauseMs = 5;
    // The most elements one server message may hold: what a server sends at
    // once (one arrival with five of the largest interfaces of each class,
    // 40,670 elements) fits with a third to spare. A message with more is
    // refused before it is parsed, as one nested deeper than kMaxXmlElementDepth.
    static constexpr std::size_t kMaxServerMessageElements = 60000;
};

class ClientEventProducer
{
public:
    virtual ~ClientEventProducer() = default;
    virtual void addClientEventConsumer(const std::shared_ptr<ClientEventConsumer>& consumer) = 0;
    virtual void removeClientEventConsumer(const std::shared_ptr<ClientEventConsumer>& consumer) = 0;
};

class AudioSystemModelImpl : public AudioSystemModel,
                             public EventDispatcher,
                             public ClientEventProducer,
                             public ServerEventConsumer,
                             public std::enable_shared_from_this<AudioSystemModelImpl>
{
public:
    explicit AudioSystemModelImpl(std::shared_ptr<kvx::ClientNetworking> networking);
    ~AudioSystemModelImpl() override;

    DeviceRegistry& getDevices() override { return m_devices; }
    ServerList& getServers() override { return m_servers; }
    void start() override;
    void stop() override;
    void processEvents() override;

    void dispatchToServer(const Server& server, const std::string& text) override;
    void dispatchForDevice(const Device& device, const std::string& text) override;

    void addClientEventConsumer(const std::shared_ptr<ClientEventConsumer>& consumer) override;
    void removeClientEventConsumer(const std::shared_ptr<ClientEventConsumer>& consumer) override;

    void consume(const ServerEvent& event) override;

    std::size_t queuedEvents() const;

private:
    // Posts eventsPending to the message thread; called only by whoever set
    // m_turn to Posted, so one wake-up at most waits in the message queue.
    void postWakeUp();
    // Message thread, on the pause timer's tick: once kTurnPauseMs have
    // passed since a turn that left events waiting ended, calls
    // eventsPending; stops the timer when no turn is to come.
    void endPause();
    void handleAnnouncement(ConnectionId id, const std::string& text);
    void handleServerMessage(ConnectionId id, const std::string& text);

    // The pause after a turn: a timer of the model's own, so a pause that
    // has not ended yet goes with the model.
    class PauseTimer;
    std::unique_ptr<PauseTimer> m_pauseTimer;
    mutable std::mutex m_queueMutex;
    ServerEventQueue m_queue;
    // What brings the next turn: nothing yet (an event that comes posts a
    // wake-up), the wake-up posted, the listeners (eventsPending was
    // called: processEvents is due), a turn running (what comes waits for
    // its end), or the pause after a turn that left events waiting.
    enum class Turn
    {
        Idle,
        Posted,
        Due,
        Running,
        Pausing,
    };
    Turn m_turn = Turn::Idle;
    std::chrono::steady_clock::time_point m_turnEnded;
    std::set<std::shared_ptr<ClientEventConsumer>> m_consumers;
    std::shared_ptr<kvx::ClientNetworking> m_networking;
    DeviceRegistry m_devices;
    ServerList m_servers;
};

// Builds the networking (its keep-alive thread starts) and the model.
std::shared_ptr<AudioSystemModel> createAudioSystemModel(const kvx::NetworkTimings& timings = {});
// The model over a networking of the caller's (tests).
std::shared_ptr<AudioSystemModelImpl> createAudioSystemModel(std::shared_ptr<kvx::ClientNetworking> networking);
