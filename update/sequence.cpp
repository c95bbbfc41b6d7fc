#include "sequence.h"

#include "bank.h"
#include "bootsession.h"
#include "image.h"
#include "loglines.h"
#include "outputs.h"
#include "protocol.h"
#include "startaddress.h"

#include <algorithm>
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

// Only an answered poll may end a wait: values left over from an earlier poll
// or an earlier update must never be taken for the device's word now.
bool WaitUntilSet(BootSession &session, quint8 StatusBytes::*byte, quint8 bit)
{
    for (int polls = 0;;) {
        const bool answered = session.PollStatus();
        session.out().stepPolled();
        ++polls;
        session.sleep(kStagePause);
        if (polls > kPollLimit)
            return false;
        if (answered && (session.status().*byte & bit))
            return true;
    }
}

bool WaitUntilClear(BootSession &session, quint8 bit)
{
    for (int polls = 0;;) {
        const bool answered = session.PollStatus();
        session.out().stepPolled();
        if (answered && !(session.status().TransferStatus & bit))
            return true;
        ++polls;
        session.sleep(kStagePause);
        if (polls > kPollLimit)
            return false;
    }
}

UpdateOutcome AwaitVerdict(BootSession &session)
{
    Outputs &out = session.out();
    for (int polls = 0;;) {
        const bool answered = session.PollStatus();
        out.stepPolled();
        ++polls;
        // The boot loader has reported itself running since it was entered,
        // so a reply without that bit is not its verdict: one byte slipped in
        // ahead of the real reply shifts "check running" into the place of
        // "CRC matched". Such a poll decides nothing, like an unanswered one.
        const bool credible = answered && (session.status().BootStatus & kBootRunning);
        if (credible && !(session.status().TransferStatus & kCheckRunning))
            return Finish(out, (session.status().BootStatus & kCrcMatched) ? UpdateOutcome::Flashed
                                                                           : UpdateOutcome::CrcMismatch);
        session.sleep(kVerdictPause);
        if (polls > kPollLimit)
            return Finish(out, UpdateOutcome::VerdictTimeout);
    }
}

} // namespace

UpdateOutcome RunUpdate(BootSession &session, const Image &image, quint32 startAddress)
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
    if (!WaitUntilSet(session, &StatusBytes::BootStatus, kBootRunning))
        return Finish(out, UpdateOutcome::BootTimeout);
    out.LogLine(LogOf(LogCode::BootEntered));

    out.stepStarted(UpdateStep::Parameters, 0);
    BootFrame params = BootFrame::setParams(target, image.ImageCrc, startAddress, size);
    if (!session.Transact(params))
        return Finish(out, UpdateOutcome::ParamsNotAnswered);
    out.LogLine(LogOf(LogCode::ParamsSent));

    out.stepStarted(UpdateStep::Erase, 0);
    BootFrame erase = BootFrame::eraseFlash(target);
    session.Transact(erase);
    if (!WaitUntilSet(session, &StatusBytes::BootStatus, kFlashErased))
        return Finish(out, UpdateOutcome::EraseTimeout);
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
        if (!WaitUntilClear(session, kBankBusy[slot]))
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
    if (!WaitUntilClear(session, kBankBusy[0]))
        return Finish(out, UpdateOutcome::Slot0BusyAtEnd);
    if (!WaitUntilClear(session, kBankBusy[1]))
        return Finish(out, UpdateOutcome::Slot1BusyAtEnd);

    out.stepStarted(UpdateStep::Verify, 0);
    session.sleep(200ms);
    BootFrame verify = BootFrame::verifyCrc(target);
    if (!session.Transact(verify))
        return Finish(out, UpdateOutcome::CrcNotAnswered);
    return AwaitVerdict(session);
}

} // namespace quillmar
