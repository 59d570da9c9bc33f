#pragma once

#include <array>

// A linear pan law over the pan positions -100 (left) to +100 (right):
// T[pan] is the left-channel factor and T[-pan] the right-channel factor.
class PanLawTable
{
public:
    static constexpr int kMinIndex = -100;
    static constexpr int kMaxIndex = 100;

    // Indices outside -100..100 read the nearest end.
    float operator[](int index) const;
    void Fill();

private:
    std::array<float, kMaxIndex - kMinIndex + 1> m_entries{};
};

// Process-wide tables for mono and stereo mixer inputs; filled once at start
// by initialisePanTables, before any device is mounted, and read-only after.
extern PanLawTable PanTable;
extern PanLawTable StereoPanTable;

void initialisePanTables();
