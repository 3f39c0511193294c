// Memory: hints to the system about how to back the program's large tables.
#pragma once

#include <cstddef>
#include <span>

// Any thread: asks the system to back `memory` (whole 2 MiB blocks, each aligned to one) with
// large pages, moving what is already there. A hint: where the system cannot or will not, nothing
// changes.
void AdviseLargePages(std::span<const std::byte> memory);
