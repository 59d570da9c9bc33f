#pragma once

// The one way a controller watches the model: a control and the callback to
// run after each change the control announces. The watch leaves the control
// when it is destroyed, reset or assigned over, so a controller that goes
// first leaves no listener behind; a control that goes first is forgotten.
// A controller keeps one watch per control as a member (or a vector of them
// for lists that follow the model) and writes no unsubscribing code.

#include "client/model/Control.h"

#include <functional>
#include <memory>

class ControlWatch : private Control::Listener
{
public:
    ControlWatch() = default;
    // Watches `control` (none when null).
    ControlWatch(Control* control, std::function<void()> onChange);
    template <typename P>
    ControlWatch(const std::shared_ptr<P>& control, std::function<void()> onChange)
        : ControlWatch(static_cast<Control*>(control.get()), std::move(onChange))
    {
    }
    // Moving hands the control over: the source watches nothing afterwards.
    // The moved-to watch joins the control anew, so during a notification
    // it is called from the next one on: fill a vector of watches before
    // its controls notify, or after clearing it, not while they do.
    ControlWatch(ControlWatch&& other) noexcept;
    ControlWatch& operator=(ControlWatch&& other) noexcept;
    ~ControlWatch() override = default; // Control::Listener leaves the control

    // Stops watching; the callback is not called again.
    void reset();
    // The control watched, null when none (or when it has gone).
    Control* getControl() const;

private:
    void controlChanged(Control* control) override;
    void takeFrom(ControlWatch& other);

    std::function<void()> m_onChange;
};
