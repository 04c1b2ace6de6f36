// A real cut through the converter compared with its source the way the
// comparison dialog does it: the context read back from the published file
// names the source, whose fingerprint still matches. Fragments of shapes
// whose edges are axis-parallel or at 45 degrees cover the source exactly;
// along slanted edges the difference stays within the picometre rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>

#include "../Converter/ConverterFixture.h"
#include "cutting/CutComparison.h"

namespace {

using namespace convertertest;

class ConverterCutComparison : public ConverterTest {};

TEST_F(ConverterCutComparison, MatchesItsSourceDoseByDose) {
    // Dose 1: kLayerRows' rectangles and 45-degree triangle. Dose 3: slanted
    // polygons crossing several sub fields.
    runSql(working(),
           "INSERT INTO chip_L1(type,dose,geometry) VALUES"
           "('Polygon',3.0,GeomFromText('POLYGON((130 2170,2710 2530,1370 3930,130 2170))',3857)),"
           "('Polygon',3.0,GeomFromText('POLYGON((2050 3070,3833 3110,3901 3977,2211 3899,2050 3070))',3857));"
           "UPDATE chip_L1 SET dose=1.0 WHERE dose=2.0;");
    ASSERT_EQ(source->save(), 0);
    const double slantedOutline = std::hypot(2580.0, 360.0) + std::hypot(1340.0, 1400.0) + std::hypot(1240.0, 1760.0) +
                                  std::hypot(1783.0, 40.0) + std::hypot(68.0, 867.0) + std::hypot(1690.0, 78.0) +
                                  std::hypot(161.0, 829.0);

    CutParameters p = parameters();
    auto c = converter(p);
    ASSERT_EQ(cut(*c, "cut"), 0);

    const std::string published = resultPath("cut");
    const CutComparisonContext context = loadCutComparisonContext(published, "cut");
    const CutComparisonResult result =
        compareCutResult(context.sourceDatabasePath, context.sourceTable, published, "cut", context, nullptr);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_FALSE(result.sourceChanged);
    ASSERT_EQ(result.rows.size(), 2U);
    const CutComparisonDoseRow& exact = result.rows[0];
    const CutComparisonDoseRow& slanted = result.rows[1];
    EXPECT_EQ(exact.dose, 1.0);
    EXPECT_EQ(exact.missingArea, 0.0);
    EXPECT_EQ(exact.addedArea, 0.0);
    EXPECT_EQ(exact.missingPoints, 0);
    EXPECT_EQ(exact.addedPoints, 0);
    EXPECT_EQ(slanted.dose, 3.0);
    std::cout << "slanted: missing " << slanted.missingArea << " pm2, added " << slanted.addedArea << " pm2, outline "
              << slantedOutline << " pm\n";
    EXPECT_LE(slanted.missingArea, 2 * slantedOutline);
    EXPECT_LE(slanted.addedArea, 2 * slantedOutline);
}

}  // namespace
