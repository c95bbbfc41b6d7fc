/*
 * Translates a slot state into its word through a switch without a default, so a compiler that
 * warns of unhandled enumerators can point out a state added without one.
 */
#include "slotstate.h"

namespace quillmar {

QLatin1StringView SlotStateWord(SlotState state)
{
    switch (state) {
    case SlotState::Unplugged:
        return QLatin1StringView("unplugged");
    case SlotState::Waiting:
        return QLatin1StringView("waiting");
    case SlotState::Updating:
        return QLatin1StringView("updating");
    case SlotState::Passed:
        return QLatin1StringView("passed");
    case SlotState::Failed:
        return QLatin1StringView("failed");
    case SlotState::RemoveBoard:
        return QLatin1StringView("remove_board");
    case SlotState::Stopped:
        return QLatin1StringView("stopped");
    }
    // Reached only by a value that is none of the enumerators.
    return QLatin1StringView("unknown");
}

} // namespace quillmar
