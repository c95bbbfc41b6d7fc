#include "sequence.h"

#include "bank.h"
#include "bootsession.h"
#include "image.h"
#include "loglines.h"
#include "outputs.h"
#include "protocol.h"
#include "startaddress.h"

#include <algorithm>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace quillmar {

namespace {

// Each wait gives up after this many polls past the first.
constexpr int kPollLimit = 10;
constexpr auto kStagePause = 1000ms;
constexpr auto kVerdictPause = 100ms;

UpdateOutcome Finish(Outputs &out, UpdateOutcome outcome)
{
    for (const LogMessage &line : OutcomeLog(outcome))
        out.LogLine(line);
    return outcome;
}

// How long one wait may poll: the prescribed number of polls at the
// prescribed pause. Polled faster, it gives up when the prescribed polls would
// have, each taking as long as these polls take on average (a silent device
// makes every poll wait its whole reply time), and after as many polls as fit
// into the prescribed pauses at the latest.
class PollBudget
{
public:
    PollBudget(const BootSession &session, std::chrono::milliseconds prescribed)
        : m_session(session), m_prescribed(prescribed), m_pause(session.pollPause(prescribed)),
          m_limit(int((kPollLimit + 1) * prescribed / m_pause) - 1), m_start(session.now())
    {
    }

    std::chrono::milliseconds pause() const { return m_pause; }
    bool spent(int polls) const
    {
        if (polls > m_limit)
            return true;
        if (m_pause == m_prescribed)
            return false;
        const Clock::Time elapsed = m_session.now() - m_start;
        const Clock::Time polling = elapsed - polls * m_pause;
        return elapsed >= (kPollLimit + 1) * (m_prescribed + polling / polls);
    }

private:
    const BootSession &m_session;
    std::chrono::milliseconds m_prescribed;
    std::chrono::milliseconds m_pause;
    int m_limit;
    Clock::Time m_start;
};
// How a wait for the device ended.
enum class Polled { Done, TimedOut, Replaced };

bool OtherBoard(const BootSession &session, const BoardCheck &sameBoard, bool answered, bool erased)
{
    return sameBoard && !sameBoard(PolledStatus{answered, answered && session.statusWhole(), erased, session.status()});
}

// Only an answered poll may end a wait: values left over from an earlier poll
// or an earlier update must never be taken for the device's word now.
Polled WaitUntilSet(BootSession &session, quint8 StatusBytes::*byte, quint8 bit, const BoardCheck &sameBoard)
{
    const PollBudget budget(session, kStagePause);
    for (int polls = 0;;) {
        const bool answered = session.PollStatus();
        if (OtherBoard(session, sameBoard, answered, false))
            return Polled::Replaced;
        session.out().stepPolled();
        ++polls;
        session.sleep(budget.pause());
        if (budget.spent(polls))
            return Polled::TimedOut;
        if (answered && (session.status().*byte & bit))
            return Polled::Done;
    }
}

Polled WaitUntilClear(BootSession &session, quint8 bit, const BoardCheck &sameBoard)
{
    const PollBudget budget(session, kStagePause);
    for (int polls = 0;;) {
        const bool answered = session.PollStatus();
        if (OtherBoard(session, sameBoard, answered, true))
            return Polled::Replaced;
        session.out().stepPolled();
        if (answered && !(session.status().TransferStatus & bit))
            return Polled::Done;
        ++polls;
        session.sleep(budget.pause());
        if (budget.spent(polls))
            return Polled::TimedOut;
    }
}

UpdateOutcome AwaitVerdict(BootSession &session, const BoardCheck &sameBoard)
{
    Outputs &out = session.out();
    const PollBudget budget(session, kVerdictPause);
    for (int polls = 0;;) {
        const bool answered = session.PollStatus();
        out.stepPolled();
        ++polls;
        // A board put in after the check was asked for shows no check
        // running and no match: its word is no verdict on the image.
        if (OtherBoard(session, sameBoard, answered, true))
            return Finish(out, UpdateOutcome::BoardReplaced);
        // The boot loader has reported itself running since it was entered,
        // so a reply without that bit is not its verdict: one byte slipped in
        // ahead of the real reply shifts "check running" into the place of
        // "CRC matched". Such a poll decides nothing, like an unanswered one.
        const bool credible = answered && (session.status().BootStatus & kBootRunning);
        if (credible && !(session.status().TransferStatus & kCheckRunning))
            return Finish(out, (session.status().BootStatus & kCrcMatched) ? UpdateOutcome::Flashed
                                                                           : UpdateOutcome::CrcMismatch);
        session.sleep(budget.pause());
        if (budget.spent(polls))
            return Finish(out, UpdateOutcome::VerdictTimeout);
    }
}

} // namespace

UpdateOutcome RunUpdate(BootSession &session, const Image &image, quint32 startAddress, const BoardCheck &sameBoard)
{
    Outputs &out = session.out();
    const quint8 target = session.target();
    const quint32 size = image.ImageSize;
    if (!FitsAddressSpace(startAddress, size))
        return UpdateOutcome::AddressOverflow;

    session.sleep(500ms);
    out.setMaximum(qint32(size));
    out.setPosition(0);
    QList<qint32> banks;
    for (quint32 at = 0;; at += BankSize) {
        banks << qint32(std::min(BankSize, size - at));
        if (size - at < BankSize)
            break;
    }
    out.stepsPlanned(UpdateSteps::ofBanks(banks, kPollLimit + 1));

    out.stepStarted(UpdateStep::EnterBoot, 0);
    BootFrame enter = BootFrame::enterBoot(target);
    session.Transact(enter);
    const Polled booted = WaitUntilSet(session, &StatusBytes::BootStatus, kBootRunning, sameBoard);
    if (booted != Polled::Done)
        return Finish(out, booted == Polled::Replaced ? UpdateOutcome::BoardReplaced : UpdateOutcome::BootTimeout);
    out.LogLine(LogOf(LogCode::BootEntered));

    out.stepStarted(UpdateStep::Parameters, 0);
    BootFrame params = BootFrame::setParams(target, image.ImageCrc, startAddress, size);
    if (!session.Transact(params))
        return Finish(out, UpdateOutcome::ParamsNotAnswered);
    out.LogLine(LogOf(LogCode::ParamsSent));

    out.stepStarted(UpdateStep::Erase, 0);
    BootFrame erase = BootFrame::eraseFlash(target);
    session.Transact(erase);
    const Polled erased = WaitUntilSet(session, &StatusBytes::BootStatus, kFlashErased, sameBoard);
    if (erased != Polled::Done)
        return Finish(out, erased == Polled::Replaced ? UpdateOutcome::BoardReplaced : UpdateOutcome::EraseTimeout);
    out.LogLine(LogOf(LogCode::FlashErased));

    out.LogLine(LogOf(LogCode::Writing));
    qint32 sectorNumber = 1;
    quint32 next = 0;
    quint32 bankAddress = startAddress;
    quint8 slot = 0;
    qint32 bankNumber = 1;
    std::vector<quint8> bank(BankSize);
    for (;;) {
        // A fill short of a whole bank ends the image; one that ends exactly
        // on a bank boundary is followed by an empty bank.
        const quint32 k = std::min(BankSize, size - next);
        std::copy_n(image.data() + next, k, bank.begin());
        next += k;
        const bool exhausted = k < BankSize;

        out.stepStarted(UpdateStep::SlotWait, bankNumber);
        const Polled clear = WaitUntilClear(session, kBankBusy[slot], sameBoard);
        if (clear == Polled::Replaced)
            return Finish(out, UpdateOutcome::BoardReplaced);
        if (clear == Polled::TimedOut)
            return Finish(out, slot == 0 ? UpdateOutcome::Slot0Busy : UpdateOutcome::Slot1Busy);
        out.stepStarted(UpdateStep::Transfer, bankNumber);
        SendBank(session, bankAddress, k, bank.data(), slot, sectorNumber);
        if (exhausted)
            break;
        bankAddress += k;
        slot ^= 1;
        ++bankNumber;
    }

    out.stepStarted(UpdateStep::Finish, 0);
    for (const auto &[bit, timedOut] : {std::pair{kBankBusy[0], UpdateOutcome::Slot0BusyAtEnd},
                                        std::pair{kBankBusy[1], UpdateOutcome::Slot1BusyAtEnd}}) {
        const Polled clear = WaitUntilClear(session, bit, sameBoard);
        if (clear == Polled::Replaced)
            return Finish(out, UpdateOutcome::BoardReplaced);
        if (clear == Polled::TimedOut)
            return Finish(out, timedOut);
    }

    out.stepStarted(UpdateStep::Verify, 0);
    session.sleep(200ms);
    BootFrame verify = BootFrame::verifyCrc(target);
    if (!session.Transact(verify))
        return Finish(out, UpdateOutcome::CrcNotAnswered);
    return AwaitVerdict(session, sameBoard);
}

} // namespace quillmar
