#pragma once

// Changed ("dirty") flags. Every element of a device model, every control item,
// the application-space image and the App Storage marker carry one, so that
// the update pass only visits what changed.

class DirtyFlag
{
public:
    virtual ~DirtyFlag() = default;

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

// The mix element keeps a second, independent flag for its stereo state; a
// separate class so that it can sit beside an element's own DirtyFlag base.
class DirtyBoolFlag
{
public:
    virtual ~DirtyBoolFlag() = default;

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
