#include <gtest/gtest.h>

#include "server/model/features/PanTables.h"

namespace {

TEST(PanTables, LinearPanLaw)
{
    initialisePanTables();
    for (const PanLawTable* table : {&PanTable, &StereoPanTable})
    {
        const PanLawTable& t = *table;
        EXPECT_EQ(t[-100], 1.0f);
        EXPECT_EQ(t[-1], 1.0f);
        EXPECT_EQ(t[0], 1.0f);
        EXPECT_EQ(t[1], 0.99000001f);
        EXPECT_EQ(t[50], 0.5f);
        EXPECT_FLOAT_EQ(t[99], 0.01000005f);
        EXPECT_EQ(t[99], 1.0f - 99.0f * 0.01f) << "computed in single precision";
        EXPECT_EQ(t[100], 0.0f);
        // Mono input panned hard left in a stereo pair: left 1, right 0.
        EXPECT_EQ(t[-100], 1.0f);
        EXPECT_EQ(t[100], 0.0f);
        // Outside the range the nearest end is read.
        EXPECT_EQ(t[130], 0.0f);
        EXPECT_EQ(t[-130], 1.0f);
    }
}

} // namespace
