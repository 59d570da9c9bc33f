#pragma once

// The registry of a device's controls by item id, and the writer of set
// requests. Setters never change a control's value: they write one "item"
// into a set and send it (at once, unless the caller opened a batch with
// beginSet); the value follows when the server echoes it.

#include "client/model/Control.h"

#include <map>
#include <memory>
#include <string>

namespace tinyxml2 {
class XMLPrinter;
}

class EventDispatcher;

class ControlManager
{
public:
    ControlManager();
    virtual ~ControlManager();
    ControlManager(const ControlManager&) = delete;
    ControlManager& operator=(const ControlManager&) = delete;

    virtual void registerControl(const std::shared_ptr<Control>& control);
    virtual void unregisterControl(const std::shared_ptr<Control>& control);
    virtual std::shared_ptr<Control> findControl(int id) const;
    // A property made from an item element of the description (with its
    // start value) and registered; empty, and nothing registered, without
    // an element.
    template <typename P, typename... Start>
    std::shared_ptr<P> addControl(const tinyxml2::XMLElement* element, Start... start)
    {
        if (!element)
            return nullptr;
        auto property = std::make_shared<P>(*element, start...);
        registerControl(property);
        return property;
    }

    virtual void setBool(const std::shared_ptr<Control>& control, bool value);
    virtual void setString(const std::shared_ptr<Control>& control, const std::string& value);
    virtual void setFloat(const std::shared_ptr<Control>& control, float value);
    virtual void setInt(const std::shared_ptr<Control>& control, int value);

    // A batch: discards an open set, opens "set" with this device's devid.
    virtual void beginSet();
    // Closes the set and sends it (dropped without a sender).
    virtual void commitSet();
    // Drops the open set unsent.
    virtual void abortSet();

    EventDispatcher* getSender() const { return m_sender; }
    void setSender(EventDispatcher* sender) { m_sender = sender; }
    const std::map<int, std::shared_ptr<Control>>& getControls() const { return m_controls; }

protected:
    // The device id written in "devid", and the sending of a finished text.
    virtual int deviceIdForSet() const = 0;
    virtual void sendSetText(const std::string& text) = 0;

private:
    void setValueText(const std::shared_ptr<Control>& control, const std::string& text);

    EventDispatcher* m_sender = nullptr;
    std::map<int, std::shared_ptr<Control>> m_controls;
    std::unique_ptr<tinyxml2::XMLPrinter> m_openSet;
};
