// Pieces shared by the analysis sources; not part of the subsystem's interface.
#pragma once

#include <cstdint>

// Frequency (Hz) of entry `index` of `count` entries spaced logarithmically from fminHz up to,
// not including, fmaxHz. View columns and kernel rows both come from here, so they agree.
float LogSpacedFrequency(int32_t index, int32_t count, float fminHz, float fmaxHz);
