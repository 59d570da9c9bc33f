#include "client/model/AudioSystemModel.h"

#include "client/model/Device.h"
#include "common/Logging.h"
#include "common/XmlNesting.h"
#include "platform/Memory.h"

#include <juce_events/juce_events.h>
#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

// Ticks every kTurnPauseMs while a flood lasts: started once when a turn
// leaves events waiting, stopped by the first tick that finds nothing to do.
class AudioSystemModelImpl::PauseTimer : public juce::Timer
{
public:
    explicit PauseTimer(AudioSystemModelImpl& model) : m_model(model) {}
    ~PauseTimer() override { stopTimer(); }

    void timerCallback() override { m_model.endPause(); }

private:
    AudioSystemModelImpl& m_model;
};

AudioSystemModelImpl::AudioSystemModelImpl(std::shared_ptr<kvx::ClientNetworking> networking)
    : m_pauseTimer(std::make_unique<PauseTimer>(*this))
    , m_networking(std::move(networking))
    , m_devices(this)
{
}

AudioSystemModelImpl::~AudioSystemModelImpl()
{
    m_pauseTimer->stopTimer();
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.clear();
    }
    m_consumers.clear();
    m_servers.clear(); // each server takes its devices out of the registry
    // m_devices clears the senders of the devices left; then the networking goes.
}

void AudioSystemModelImpl::start()
{
    // Consumers first: discovery may find a server and connect on its own
    // threads before start() returns, and that connection's first event
    // (which makes the server known) must not be missed.
    m_networking->addServerEventConsumer(this);
    addClientEventConsumer(m_networking);
    try
    {
        m_networking->start();
    }
    catch (...)
    {
        removeClientEventConsumer(m_networking);
        m_networking->removeServerEventConsumer(this);
        throw;
    }
}

void AudioSystemModelImpl::stop()
{
    removeClientEventConsumer(m_networking);
    m_networking->stop();
}

void AudioSystemModelImpl::addClientEventConsumer(const std::shared_ptr<ClientEventConsumer>& consumer)
{
    if (consumer)
        m_consumers.insert(consumer);
}

void AudioSystemModelImpl::removeClientEventConsumer(const std::shared_ptr<ClientEventConsumer>& consumer)
{
    if (consumer)
        m_consumers.erase(consumer);
}

std::size_t AudioSystemModelImpl::queuedEvents() const
{
    std::lock_guard lock(m_queueMutex);
    return m_queue.size();
}

void AudioSystemModelImpl::consume(const ServerEvent& event)
{
    auto entry = ServerEventQueue::read(event); // outside the lock
    bool post = false;
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.push(std::move(entry));
        post = m_turn == Turn::Idle;
        if (post)
            m_turn = Turn::Posted;
    }
    if (post)
        postWakeUp();
}

void AudioSystemModelImpl::postWakeUp()
{
    std::weak_ptr<AudioSystemModelImpl> weak = weak_from_this();
    juce::MessageManager::callAsync([weak] {
        if (auto model = weak.lock())
        {
            {
                std::lock_guard lock(model->m_queueMutex);
                if (model->m_turn == Turn::Posted)
                    model->m_turn = Turn::Due;
            }
            model->call(&AudioSystemModelListener::eventsPending);
        }
    });
}

void AudioSystemModelImpl::endPause()
{
    {
        std::lock_guard lock(m_queueMutex);
        if (m_turn == Turn::Idle)
            m_pauseTimer->stopTimer(); // nothing came meanwhile: the next event posts a wake-up at once
        // The tick may come at once after a long turn: the pause counts from
        // the turn's end.
        if (m_turn != Turn::Pausing ||
            std::chrono::steady_clock::now() - m_turnEnded < std::chrono::milliseconds(kTurnPauseMs))
            return;
        m_turn = Turn::Due;
    }
    call(&AudioSystemModelListener::eventsPending);
}

void AudioSystemModelImpl::processEvents()
{
    std::vector<ServerEvent> events;
    bool turn = false;
    {
        std::lock_guard lock(m_queueMutex);
        events = m_queue.take(kEventsPerTurn, kTurnBytes);
        // What comes while this turn runs, and the rest, waits for a pause
        // after it. A wake-up posted at once would be served before the
        // window's input and painting: JUCE's loop delivers every message
        // posted while it delivers messages before it looks at the display
        // again, so a server sending without a break would keep a click
        // waiting for as long as it sends.
        if (m_turn == Turn::Idle || m_turn == Turn::Due)
        {
            turn = !events.empty();
            m_turn = turn ? Turn::Running : Turn::Idle;
        }
    }
    // A large message, its copies and its parse are freed once it has been
    // applied: then the memory goes back to the system.
    const bool large = std::any_of(events.begin(), events.end(),
                                   [](const ServerEvent& event) { return event.text.size() >= kLargeServerFrame; });
    for (const auto& event : events)
    {
        switch (event.kind)
        {
        case ServerConnected:
            handleAnnouncement(event.connectionId, event.text);
            break;
        case ServerData:
            handleServerMessage(event.connectionId, event.text);
            break;
        case ServerDisconnected:
        {
            const auto devices = m_devices.size();
            const auto servers = m_servers.size();
            m_servers.remove(event.connectionId);
            if (devices != m_devices.size() || servers != m_servers.size())
                call(&AudioSystemModelListener::devicesChanged);
            break;
        }
        default:
            break;
        }
    }
    if (large)
    {
        events.clear();
        events.shrink_to_fit();
        platform::returnFreedMemory();
    }
    if (!turn)
        return;
    bool pause = false;
    {
        std::lock_guard lock(m_queueMutex);
        if (m_turn == Turn::Running)
        {
            // A turn that left nothing waiting needs no pause: the next event
            // comes from a network thread, after this delivery.
            pause = !m_queue.empty();
            m_turn = pause ? Turn::Pausing : Turn::Idle;
            m_turnEnded = std::chrono::steady_clock::now();
        }
    }
    // The timer keeps ticking through a flood: it is started once, not
    // after every turn.
    if (pause && !m_pauseTimer->isTimerRunning())
        m_pauseTimer->startTimer(kTurnPauseMs);
}

void AudioSystemModelImpl::handleAnnouncement(ConnectionId id, const std::string& text)
{
    tinyxml2::XMLDocument document;
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS)
        return;
    auto server = Server::create(id, document.FirstChildElement(), &m_devices);
    if (!server)
        return;
    const auto servers = m_servers.size();
    m_servers.add(id, std::move(server));
    if (servers != m_servers.size())
        call(&AudioSystemModelListener::devicesChanged);
}

void AudioSystemModelImpl::handleServerMessage(ConnectionId id, const std::string& text)
{
    // The parse takes many times the text for a text of small elements:
    // what no server sends is refused before it is parsed.
    if (const auto elements = ServerEventQueue::startTags(text); elements > kMaxServerMessageElements)
    {
        LogError("Server message refused: ", elements, " elements (at most ", kMaxServerMessageElements, ")");
        return;
    }
    if (NestsDeeperThan(text.c_str(), kMaxXmlElementDepth))
    {
        LogError("Server message refused: elements nested deeper than ", kMaxXmlElementDepth);
        return;
    }
    tinyxml2::XMLDocument document;
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS)
    {
        LogError("Error parsing XML from server: ", text);
        return;
    }
    const auto server = m_servers.find(id);
    if (!server)
    {
        LogError("Server message arrived from server that doesn't exist: ", text);
        return;
    }
    const auto* root = document.FirstChildElement();
    if (!root)
        return; // nothing to dispatch
    if (TraceEnabled(TraceXmlMessages))
    {
        tinyxml2::XMLPrinter printer;
        root->Accept(&printer);
        Trace(TraceXmlMessages, "\n\n++++++++ Server to Client ++++++++\n", printer.CStr(), "\n\n");
    }
    const auto devices = m_devices.size();
    const bool replaced = server->dispatch(*root);
    if (devices == m_devices.size() && !replaced)
        call(&AudioSystemModelListener::modelChanged);
    else
        call(&AudioSystemModelListener::devicesChanged);
}

void AudioSystemModelImpl::dispatchToServer(const Server& server, const std::string& text)
{
    Trace(TraceXmlMessages, "\n\n-------- Client to Server --------\n", text, "\n\n");
    const ClientEvent event{server.getConnectionId(), text};
    for (const auto& consumer : m_consumers)
        consumer->consume(event);
}

void AudioSystemModelImpl::dispatchForDevice(const Device& device, const std::string& text)
{
    if (const auto server = device.getServer())
        dispatchToServer(*server, text);
}

std::shared_ptr<AudioSystemModelImpl> createAudioSystemModel(std::shared_ptr<kvx::ClientNetworking> networking)
{
    return std::make_shared<AudioSystemModelImpl>(std::move(networking));
}

std::shared_ptr<AudioSystemModel> createAudioSystemModel(const kvx::NetworkTimings& timings)
{
    return createAudioSystemModel(kvx::createClientNetworking(timings));
}
