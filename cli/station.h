#pragma once

#include "attemptreport.h"
#include "discovery.h"
#include "options.h"

#include <QList>

#include <memory>
#include <mutex>

namespace quillmar {

class Clock;
class Console;
class FlashOutputs;
struct Image;

// Runs the updates of one command: one per adapter, all at once, each on a
// thread of its own with its own port, status bytes and outputs; the clock
// (and so a stop) is shared.
class Station
{
public:
    Station(const Image &image, quint32 startAddress, const FlashOptions &options, Console &console, Clock &clock);

    // The outputs for one adapter's update (or, with an empty port, for the
    // image load and the search).
    static std::unique_ptr<FlashOutputs> outputsFor(const FlashOptions &options, Console &console,
                                                    const AdapterPort &adapter);

    // Updates every adapter given; none given: searches for one as the window
    // does. Returns how each update's last attempt ended, in the order given.
    QList<AttemptReport> run(const QList<AdapterPort> &adapters);

private:
    AttemptReport update(const AdapterPort &adapter, FlashOutputs &out);

    const Image &m_image;
    const quint32 m_startAddress;
    const FlashOptions &m_options;
    Console &m_console;
    Clock &m_clock;
    std::mutex m_portLock; // see UpdateJob::portLock
};

} // namespace quillmar
