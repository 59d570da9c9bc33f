/*
 * Ties one callback to one control by joining the control's listeners. The control is not stored
 * here but read back from the listener base, so there is no second pointer to keep in step.
 */
#include "client/ui/foundation/ControlWatch.h"

ControlWatch::ControlWatch(Control* control, std::function<void()> onChange) : m_onChange(std::move(onChange))
{
    // Without a callback the watch does not join, and getControl() then returns null.
    if (control && m_onChange)
        control->addListener(this);
}

ControlWatch::ControlWatch(ControlWatch&& other) noexcept
{
    takeFrom(other);
}

ControlWatch& ControlWatch::operator=(ControlWatch&& other) noexcept
{
    if (this != &other)
    {
        reset();
        takeFrom(other);
    }
    return *this;
}

void ControlWatch::reset()
{
    if (Control* control = getControl())
        control->removeListener(this);
    m_onChange = {};
}

Control* ControlWatch::getControl() const
{
    const auto& watched = watchedControls();
    return watched.empty() ? nullptr : watched.front();
}

void ControlWatch::controlChanged(Control*)
{
    // A copy: the callback may reset or assign over this very watch.
    if (const auto onChange = m_onChange)
        onChange();
}

void ControlWatch::takeFrom(ControlWatch& other)
{
    // Read first, because reset() takes the other watch off the control.
    Control* control = other.getControl();
    m_onChange = std::move(other.m_onChange);
    other.reset();
    if (control && m_onChange)
        control->addListener(this);
}
