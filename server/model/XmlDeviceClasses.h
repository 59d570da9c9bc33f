#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "server/model/XmlElement.h"

// The folder of Classes.xml and the device description files: Resources/Devices
// beside the server program.
std::filesystem::path devicesFolder();

// The device-class list (Classes.xml): which device class (hardware family)
// each model name that the platform library reports belongs to.
class XmlDeviceClasses : public XmlElement
{
public:
    class DeviceClass : public XmlElement
    {
    public:
        DeviceClass(XmlElement* parent, std::string name, std::string model)
            : XmlElement(parent)
            , m_name(std::move(name))
            , m_model(std::move(model))
        {
        }

        const char* ElementName() const override { return "class"; }
        void WriteAttributes(std::ostream& stream) const override;
        bool WriteChildren(std::ostream& stream) const override;

        const std::string& Name() const { return m_name; }
        const std::string& Model() const { return m_model; }

    private:
        std::string m_name;  // device class
        std::string m_model; // model name
    };

    XmlDeviceClasses() = default;
    XmlDeviceClasses(const XmlDeviceClasses&) = delete;
    XmlDeviceClasses& operator=(const XmlDeviceClasses&) = delete;

    const char* ElementName() const override { return "classes"; }
    bool WriteChildren(std::ostream& stream) const override;

    // Parses the whole zero-terminated text in place. Answers null on success
    // (also when the root is not "classes" and nothing was read), otherwise
    // the position of the error; ErrorText() then says what it was.
    const char* Parse(char* text);
    // Reads the "class" children of the root; fails with "Invalid element"
    // at a class without name or model.
    void ReadClasses(XmlNode* root);

    const std::vector<DeviceClass>& Classes() const { return m_classes; }
    const std::string& ErrorText() const { return m_errorText; }

private:
    std::vector<DeviceClass> m_classes;
    std::string m_errorText;
};
