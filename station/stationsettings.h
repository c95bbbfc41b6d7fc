#pragma once

#include "bootsession.h"

namespace quillmar {

// Each retry costs a whole update (15 s and more); a board that needs more
// than this wants a person, not another try. One bound for every front end.
constexpr int kMaxRetries = 99;

// How the station runs each update, whichever front end asked for it.
struct StationSettings
{
    LineTiming timing;
    // Further attempts after one that reached the device and did not end flashed.
    int retries = 0;
};

} // namespace quillmar
