#pragma once

#include "attemptreport.h"
#include "discovery.h"
#include "slotoutputs.h"
#include "stationsettings.h"

#include <QList>

#include <functional>
#include <memory>

namespace quillmar {

class Clock;
class PortOpener;
struct Image;

// Runs the updates of one command: one per adapter, all at once, each on a
// thread of its own with its own port, status bytes and outputs; the clock
// (and so a stop) and the port opener are shared.
class Station
{
public:
    // The outputs for one adapter's update, made on that update's thread
    // (called from several threads at once).
    using OutputsFactory = std::function<std::unique_ptr<SlotOutputs>(const AdapterPort &adapter)>;

    Station(const Image &image, quint32 startAddress, const StationSettings &settings, OutputsFactory outputsFor,
            Clock &clock, PortOpener &ports);

    // Updates every adapter given; none given: searches for one as the window
    // does. Returns how each update's last attempt ended, in the order given.
    QList<AttemptReport> run(const QList<AdapterPort> &adapters);

private:
    AttemptReport update(const AdapterPort &adapter, SlotOutputs &out);

    const Image &m_image;
    const quint32 m_startAddress;
    const StationSettings m_settings;
    const OutputsFactory m_outputsFor;
    Clock &m_clock;
    PortOpener &m_ports;
};

} // namespace quillmar
