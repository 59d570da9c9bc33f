#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "common/Logging.h"
#include "server/model/AppSpaceFields.h"
#include "server/model/ControlItem.h"

// The largest number a field of that many bits holds.
inline uint32_t fieldMaximum(const AppSpaceField& field)
{
    return field.bitCount >= 32 ? std::numeric_limits<uint32_t>::max() : (1u << field.bitCount) - 1u;
}

// An unsigned item whose value lands in an application-space field: a client
// value that the field cannot hold is refused (a failed set) instead of being
// cut to the field's bits on the way to the device.
template <class Item, const char* const& Name>
class TBoundedUintItem : public TControlItem<XmlUint, Item, Name>
{
public:
    using TControlItem<XmlUint, Item, Name>::TControlItem;

    void SetMaximum(uint32_t maximum) { m_maximum = maximum; }
    uint32_t Maximum() const { return m_maximum; }

    void SetValue(const char* text) override
    {
        uint32_t number = 0;
        if (readXmlUint(text != nullptr ? text : "", number) && number > m_maximum)
            ThrowError(BeginError() << "Value " << number << " does not fit the field of " << Name << " (at most "
                                    << m_maximum << ")");
        TControlItem<XmlUint, Item, Name>::SetValue(text);
    }

private:
    uint32_t m_maximum = std::numeric_limits<uint32_t>::max();
};
