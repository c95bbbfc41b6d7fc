#pragma once

#include "bootsession.h"

namespace quillmar {

// How the station runs each update, whichever front end asked for it.
struct StationSettings
{
    LineTiming timing;
    // Further attempts after one that reached the device and did not end flashed.
    int retries = 0;
};

} // namespace quillmar
