/*
 * Turns one server's parsed messages into changes of the device registry and of the approval list.
 * dispatch chooses a handler by the root element's name, and the handlers reach devices by the
 * pair of connection id and device id, so equal device ids on two servers stay apart. The registry
 * is a plain pointer that may be null, hence the tests before each use.
 */
#include "client/model/Server.h"

#include "client/model/Authorisation.h"
#include "client/model/Device.h"
#include "client/model/DeviceRegistry.h"
#include "client/net/EventDispatcher.h"
#include "common/Logging.h"
#include "common/ProtocolVocabulary.h"

#include <tinyxml2.h>

Server::Server(ConnectionId id, std::string hostName, std::string version, DeviceRegistry* registry)
    : m_registry(registry)
    , m_hostName(std::move(hostName))
    , m_version(std::move(version))
    , m_connectionId(id)
{
    // The sender is looked up at each call, so one set after construction is still found. The
    // callback holds a plain this and may run only while the server lives.
    m_authorisation = std::make_shared<Authorisation>([this](const std::string& text) {
        if (m_registry && m_registry->getSender())
            m_registry->getSender()->dispatchToServer(*this, text);
    });
}

Server::~Server()
{
    // Works through the registry pointer, so the registry must outlive every server that was given
    // it.
    if (m_registry)
        m_registry->removeServerDevices(m_connectionId);
}

std::shared_ptr<Server> Server::create(ConnectionId id, const tinyxml2::XMLElement* announcement,
                                       DeviceRegistry* registry)
{
    if (!announcement)
        return nullptr;
    return std::make_shared<Server>(id, textAttribute(*announcement, "hostname"),
                                    textAttribute(*announcement, "version"), registry);
}

bool Server::dispatch(const tinyxml2::XMLElement& root)
{
    // Only an arrival can give true; an unknown element name is ignored and gives false.
    const std::string_view name = root.Name();
    if (name == protocol::kDeviceArrivalElement)
        return handleDeviceArrival(root);
    if (name == protocol::kDeviceRemovalElement)
        handleDeviceRemoval(root);
    else if (name == protocol::kSetElement)
        handleSet(root);
    else if (name == protocol::kApprovalElement)
        handleApproval(root);
    return false;
}

bool Server::handleDeviceArrival(const tinyxml2::XMLElement& element)
{
    // A server has one root driver per interface class, each holding five
    // interfaces: more devices than that come from a broken or hostile
    // server, and are never built.
    std::size_t arriving = 0;
    // Counts before building anything, so a message with 16 devices adds none of them, while one
    // with 15 goes on.
    for (auto* child = element.FirstChildElement("device"); child; child = child->NextSiblingElement("device"))
        ++arriving;
    if (arriving > kMaxDevices)
    {
        LogError("Device arrival refused: ", arriving, " devices (at most ", kMaxDevices, ")");
        return false;
    }
    bool replaced = false;
    for (auto* child = element.FirstChildElement("device"); child; child = child->NextSiblingElement("device"))
    {
        const auto id = intAttribute(*child, protocol::kIdAttribute.data());
        // The second limit holds across messages. With 15 devices registered, a new id ends the
        // loop, but an id already known passes, because it replaces a device and does not add one.
        if (m_registry && id && !m_registry->find({m_connectionId, *id}) &&
            m_registry->countServerDevices(m_connectionId) >= kMaxDevices)
        {
            LogError("Device arrival refused: the server has ", kMaxDevices, " devices already");
            break;
        }
        // shared_from_this needs a shared_ptr that already owns this server, as create provides.
        auto device = Device::create(child, shared_from_this());
        if (!device)
        {
            LogError("Couldn't create device.");
            // Leaves out the rest of the message; devices added before this one stay, and a
            // replacement among them is still reported.
            break;
        }
        TRACE(TraceDevices, "Device ID " << device->getId() << " created: " << device->getModel());
        if (m_registry && m_registry->add({m_connectionId, device->getId()}, device))
            replaced = true;
    }
    return replaced;
}

void Server::handleDeviceRemoval(const tinyxml2::XMLElement& element)
{
    const auto id = intAttribute(element, protocol::kIdAttribute.data());
    if (!id)
        return;
    if (m_registry)
        m_registry->erase({m_connectionId, *id});
    TRACE(TraceDevices, "Device removed. ID: " << *id);
}

void Server::handleSet(const tinyxml2::XMLElement& element)
{
    const auto devid = intAttribute(element, protocol::kDevidAttribute.data());
    if (!devid)
    {
        LogError("Error reading devid from <set/> element");
        return;
    }
    // Without a registry this takes the same path as an unknown device: the update is logged and
    // dropped.
    const auto device = m_registry ? m_registry->find({m_connectionId, *devid}) : nullptr;
    if (!device)
    {
        LogError("Received an update from a device that doesn't exist devid: ", *devid);
        return;
    }
    device->applySet(element);
}

void Server::handleApproval(const tinyxml2::XMLElement& element)
{
    const std::string hostName = textAttribute(element, protocol::kHostnameAttribute.data());
    const std::string type = textAttribute(element, protocol::kTypeAttribute.data());
    const bool authorised = element.BoolAttribute(protocol::kAuthorisedAttribute.data(), false);
    const bool remove = element.BoolAttribute(protocol::kRemoveAttribute.data(), false);
    const std::string id = textAttribute(element, protocol::kIdAttribute.data());
    TRACE(TraceApproval, "Authorisation message. Hostname = " << hostName << ", type = " << type);
    // The response with the remove flag must be tested before the plain one, or a removal would be
    // recorded as an answer. A missing "remove" or "authorised" attribute reads as false, and
    // other types change nothing.
    if (type == protocol::kApprovalTypeRequest)
        m_authorisation->addRequest(hostName, id);
    else if (type == protocol::kApprovalTypeResponse && remove)
        m_authorisation->removeRequest(hostName, id);
    else if (type == protocol::kApprovalTypeResponse)
        m_authorisation->setResponse(hostName, id, authorised);
}
