#pragma once
// Where the one window opens, worked out from the monitor alone so it can be checked without one.

#include <optional>

#include "shell/shell_glue.hpp"

namespace vh::shell {

struct Rect {
    Point position;
    Size size;
};

// Logical pixels as physical ones at dpi, rounded half away from zero as the system rounds them.
int scaled(int logical, int dpi);

struct Placement {
    // Nothing: the system chooses where the window goes.
    std::optional<Point> position;
    Size size;
};

// The window's logical size at the monitor's dpi (96 is 100 % display scale). Centred: in the
// monitor's work area (physical pixels: what the task bar and docked bars leave free), so nothing of
// the window hides under the task bar; a window larger than the work area keeps its top-left corner
// at the work area's, where the page's title bar stays reachable.
Placement window_placement(const Rect& work_area, int dpi, Size logical, bool centered);

}  // namespace vh::shell
