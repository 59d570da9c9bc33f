#pragma once

// Changed ("dirty") flags. Every element of a device model, every control item,
// the application-space image and the App Storage marker carry one, so that
// the update pass only visits what changed.

// A changed flag. The tag only makes distinct types, so that an element can
// carry a second, independent flag (the mix element's stereo state) beside
// its own DirtyFlag base.
template <int Tag>
class BasicDirtyFlag
{
public:
    virtual ~BasicDirtyFlag() = default;

    virtual void SetDirty() { m_dirty = true; }
    virtual void ClearDirty() { m_dirty = false; }
    virtual bool IsDirty() const { return m_dirty; }
    virtual bool TestAndClearDirty()
    {
        const bool wasDirty = m_dirty;
        m_dirty = false;
        return wasDirty;
    }

private:
    bool m_dirty = false;
};

using DirtyFlag = BasicDirtyFlag<0>;
using DirtyBoolFlag = BasicDirtyFlag<1>;
