/*
 * Checks `window_placement`, which scales a logical window size to a monitor's DPI and can centre
 * the result in the work area. When the scaled window is larger than the work area, the top-left
 * corner is pulled back so it stays inside. `scaled` does the DPI arithmetic that both parts rely
 * on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/placement.hpp"

namespace vh::shell {
namespace {

// The window's size at 96 DPI, where one logical pixel is one physical pixel.
constexpr Size kLogical{1000, 660};

// Builds a rectangle from its top-left corner and its size.
Rect rect(int x, int y, int w, int h) { return Rect{Point{x, y}, Size{w, h}}; }

// At 150 % the size becomes 1000·144/96 = 1500 by 660·144/96 = 990. Centred in a 1920×1008 work
// area, that gives x = (1920−1500)/2 = 210 and y = (1008−990)/2 = 9. At 168 DPI the height of 1155
// exceeds 1032, so y is held at the work area's top, 0.
TEST(WindowPlacement, CentresInTheWorkAreaAndKeepsTheTopLeftInsideIt) {
    struct Case {
        std::string what;
        Rect monitor, work;
        int dpi;
        Point at;
        Size size;
    };
    const std::vector<Case> cases = {
        {"no task bar", rect(0, 0, 1920, 1080), rect(0, 0, 1920, 1080), 96, {460, 210}, {1000, 660}},
        // The whole monitor would put the window at y = 45 and its bottom 27 px under the task bar.
        {"150 %, task bar below", rect(0, 0, 1920, 1080), rect(0, 0, 1920, 1008), 144, {210, 9}, {1500, 990}},
        {"task bar above", rect(0, 0, 1920, 1080), rect(0, 40, 1920, 1040), 96, {460, 230}, {1000, 660}},
        {"task bar on the left", rect(0, 0, 1920, 1080), rect(62, 0, 1858, 1080), 96, {491, 210}, {1000, 660}},
        {"125 %", rect(0, 0, 1920, 1080), rect(0, 0, 1920, 1040), 120, {335, 107}, {1250, 825}},
        {"a monitor left of the primary one", rect(-1280, 0, 1280, 1024), rect(-1280, 0, 1280, 984), 96,
         {-1140, 162}, {1000, 660}},
        {"scale rounded as the system rounds", rect(0, 0, 1920, 1080), rect(0, 0, 1920, 1080), 100, {439, 196},
         {1042, 688}},
        {"taller than the work area", rect(0, 0, 1920, 1080), rect(0, 0, 1920, 1032), 168, {85, 0}, {1750, 1155}},
        {"larger both ways", rect(0, 0, 1366, 768), rect(0, 0, 1366, 728), 144, {0, 0}, {1500, 990}},
        {"larger, work area off the origin", rect(1920, 0, 1280, 720), rect(1920, 30, 1280, 690), 144, {1920, 30},
         {1500, 990}},
    };
    for (const Case& c : cases) {
        // Only the work area is passed in; the monitor rectangle is used only by the checks below.
        const Placement place = window_placement(c.work, c.dpi, kLogical, true);
        ASSERT_TRUE(place.position) << c.what;
        EXPECT_EQ(place.position->x, c.at.x) << c.what;
        EXPECT_EQ(place.position->y, c.at.y) << c.what;
        EXPECT_EQ(place.size.width, c.size.width) << c.what;
        EXPECT_EQ(place.size.height, c.size.height) << c.what;
        // Whatever the sizes, the title bar's corner is on the monitor and clear of the task bar.
        EXPECT_GE(place.position->x, c.work.position.x) << c.what;
        EXPECT_GE(place.position->y, c.work.position.y) << c.what;
        EXPECT_LT(place.position->x, c.monitor.position.x + c.monitor.size.width) << c.what;
        EXPECT_LT(place.position->y, c.monitor.position.y + c.monitor.size.height) << c.what;
    }
}

// Without centring, no position is returned, but the size is still scaled to the DPI.
TEST(WindowPlacement, NotCentredLeavesThePlaceToTheSystemAndKeepsTheSize) {
    const Placement place = window_placement(rect(0, 40, 1920, 1040), 144, kLogical, false);
    EXPECT_FALSE(place.position);
    EXPECT_EQ(place.size.width, 1500);
    EXPECT_EQ(place.size.height, 990);
}

// The result is rounded to the nearest integer. For example, 660·100/96 = 687.5 becomes 688, and
// 1000·110/96 ≈ 1145.8 becomes 1146.
TEST(WindowPlacement, ScalesAsMulDivDoes) {
    struct Case {
        int logical, dpi, physical;
    };
    for (const Case& c : {Case{1000, 96, 1000}, Case{660, 144, 990}, Case{660, 100, 688}, Case{1000, 110, 1146},
                          Case{660, 120, 825}, Case{0, 192, 0}}) {
        EXPECT_EQ(scaled(c.logical, c.dpi), c.physical) << c.logical << " at " << c.dpi;
    }
}

}  // namespace
}  // namespace vh::shell
