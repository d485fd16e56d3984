/*
 * Converts the window's logical size to physical pixels and, when asked, centres it in the work
 * area.
 */
#include "shell/placement.hpp"

#include <algorithm>
#include <cstdint>

namespace vh::shell {

int scaled(int logical, int dpi) {
    const std::int64_t product = static_cast<std::int64_t>(logical) * dpi;
    // Half of 96 added before the truncating division rounds halves away from zero: 1 at dpi 48
    // gives (48 + 48) / 96 = 1, and -1 gives -1.
    const std::int64_t half = product >= 0 ? 48 : -48;
    return static_cast<int>((product + half) / 96);
}

Placement window_placement(const Rect& work, int dpi, Size logical, bool centered) {
    Placement out;
    out.size = Size{scaled(logical.width, dpi), scaled(logical.height, dpi)};
    if (!centered) return out;
    // A window larger than its room keeps the start: room 1000 and length 1200 give start - 100,
    // so max picks start.
    const auto centre = [](int start, int room, int length) { return std::max(start, start + (room - length) / 2); };
    out.position = Point{centre(work.position.x, work.size.width, out.size.width),
                         centre(work.position.y, work.size.height, out.size.height)};
    return out;
}

}  // namespace vh::shell
