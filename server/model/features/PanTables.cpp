/*
 * Computes a linear gain law into two tables that lookups then read; until the fill runs, a lookup
 * gives 0.
 */
#include "server/model/features/PanTables.h"

#include <algorithm>

PanLawTable PanTable;
PanLawTable StereoPanTable;

float PanLawTable::operator[](int index) const
{
    index = std::clamp(index, kMinIndex, kMaxIndex);
    // Position -100 reads entry 0, position 100 entry 200.
    return m_entries[static_cast<size_t>(index - kMinIndex)];
}

void PanLawTable::Fill()
{
    for (int i = kMinIndex; i <= kMaxIndex; ++i)
    {
        // Positions up to 0 keep full gain; 25 gives 0.75.
        float entry = 1.0f;
        if (i >= 100)
            entry = 0.0f;
        else if (i > 0)
            entry = 1.0f - static_cast<float>(i) * 0.01f; // single precision, as the device expects
        m_entries[static_cast<size_t>(i - kMinIndex)] = entry;
    }
}

void initialisePanTables()
{
    PanTable.Fill();
    StereoPanTable.Fill();
}
