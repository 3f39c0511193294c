#include "platform/memory.h"

// Windows gives large pages only to a process that holds the privilege to lock memory, which a
// desktop program should not ask its user for: the tables keep the system's ordinary pages.
void AdviseLargePages(std::span<const std::byte> /*memory*/) {}
