#pragma once

#include <QLatin1StringView>

namespace quillmar {

// Where a slot of the automatic loop is in its cycle.
enum class SlotState {
    Unplugged,   // its adapter is not there; the slot waits for it to come back to its socket
    Waiting,     // polling for a board in its boot loader (or, triggered, for the next trigger)
    Updating,    // an update runs into the board
    Passed,      // the last board was flashed
    Failed,      // the last board was not
    RemoveBoard, // waiting for the board to go before the next one is taken
    Stopped,     // the slot takes no more boards
};

// A stable lower-case word for scripts: "waiting", "remove_board", ...
QLatin1StringView SlotStateWord(SlotState state);

} // namespace quillmar
