#pragma once

// Sends a new value of a model property to the server, but only when the
// device is still there and the value differs from what the user last asked
// for (the current value when the server has answered since): the model
// changes on the server's echo, never here, and a request that takes back
// one whose echo is still on its way must go too.

#include "client/model/Device.h"

#include <memory>
#include <type_traits>

template <typename T>
void sendIfDifferent(const std::weak_ptr<Device>& weak, const std::shared_ptr<PodProperty<T>>& property, T value)
{
    const auto device = weak.lock();
    if (!device || !property || property->getAskedValue() == value)
        return;
    if constexpr (std::is_same_v<T, bool>)
        device->setBool(property, value);
    else if constexpr (std::is_same_v<T, int>)
        device->setInt(property, value);
    else
        device->setFloat(property, value);
}
