#pragma once
// How long a test waits for something that must happen (a child's first line, a started program's
// mark, a request reaching a server): far beyond what any machine takes however busy it is, yet
// inside ctest's limit on one test, so a fault still ends as a failure and never as a hang.
// Short waits remain only where a test waits for something that must not happen.

#include <chrono>

namespace vh::test {

inline constexpr std::chrono::seconds kMustHappen{120};

}  // namespace vh::test
