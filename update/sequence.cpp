#include "sequence.h"

#include "bank.h"
#include "image.h"
#include "outputs.h"
#include "protocol.h"

#include <algorithm>
#include <vector>

namespace {

// Each wait gives up after this many polls past the first.
constexpr int kPollLimit = 10;
constexpr auto kStagePause = 1000ms;
constexpr auto kVerdictPause = 100ms;

QString timeoutLine(int stage)
{
    return QStringLiteral("Превышено время ожидания %1").arg(stage);
}

// Only an answered poll may end a wait: values left over from an earlier poll
// or an earlier update must never be taken for the device's word now.
bool waitUntilSet(BootLink &link, quint8 StatusBytes::*byte, quint8 bit, int stage)
{
    for (int polls = 0;;) {
        const bool answered = link.PollStatus();
        ++polls;
        link.Sleep(kStagePause);
        if (polls > kPollLimit) {
            link.out().LogLine(timeoutLine(stage));
            return false;
        }
        if (answered && (link.status().*byte & bit))
            return true;
    }
}

bool waitUntilClear(BootLink &link, quint8 bit, int stage)
{
    for (int polls = 0;;) {
        const bool answered = link.PollStatus();
        if (answered && !(link.status().TransferStatus & bit))
            return true;
        ++polls;
        link.Sleep(kStagePause);
        if (polls > kPollLimit) {
            link.out().LogLine(timeoutLine(stage));
            return false;
        }
    }
}

bool awaitVerdict(BootLink &link)
{
    Outputs &out = link.out();
    for (int polls = 0;;) {
        const bool answered = link.PollStatus();
        ++polls;
        // The boot loader has reported itself running since it was entered,
        // so a reply without that bit is not its verdict: one byte slipped in
        // ahead of the real reply shifts "check running" into the place of
        // "CRC matched". Such a poll decides nothing, like an unanswered one.
        const bool credible = answered && (link.status().BootStatus & BootRunning);
        if (credible && !(link.status().TransferStatus & CheckRunning)) {
            if (link.status().BootStatus & CrcMatched) {
                out.LogLine(QStringLiteral("CRC сошлось"));
                out.LogLine(QStringLiteral("контроллер прошит"));
                return true;
            }
            out.LogLine(QStringLiteral("CRC неверный"));
            return false;
        }
        link.Sleep(kVerdictPause);
        if (polls > kPollLimit) {
            out.LogLine(timeoutLine(6));
            return false;
        }
    }
}

} // namespace

bool RunUpdate(BootLink &link, const Image &image, quint32 startAddress)
{
    Outputs &out = link.out();
    const quint8 target = link.target();
    const quint32 size = image.ImageSize;

    link.Sleep(500ms);
    out.SetMaximum(qint32(size));
    out.SetPosition(0);

    BootFrame enter = BootFrame::enterBoot(target);
    link.Transact(enter);
    if (!waitUntilSet(link, &StatusBytes::BootStatus, BootRunning, 0))
        return false;
    out.LogLine(QStringLiteral("Перешли в бут"));

    BootFrame params = BootFrame::setParams(target, image.ImageCrc, startAddress, size);
    if (!link.Transact(params)) {
        out.LogLine(QStringLiteral("Ошибка передачи параметров"));
        return false;
    }
    out.LogLine(QStringLiteral("Передача параметров: Ок"));

    BootFrame erase = BootFrame::eraseFlash(target);
    link.Transact(erase);
    if (!waitUntilSet(link, &StatusBytes::BootStatus, FlashErased, 1))
        return false;
    out.LogLine(QStringLiteral("Память очищена"));

    out.LogLine(QStringLiteral("Идет запись"));
    qint32 sectorNumber = 1;
    quint32 next = 0;
    quint32 bankAddress = startAddress;
    quint8 slot = 0;
    std::vector<quint8> bank(BankSize);
    for (;;) {
        // A fill short of a whole bank ends the image; one that ends exactly
        // on a bank boundary is followed by an empty bank.
        const quint32 k = std::min(BankSize, size - next);
        std::copy_n(image.data() + next, k, bank.begin());
        next += k;
        const bool exhausted = k < BankSize;

        if (!waitUntilClear(link, BankBusy[slot], slot == 0 ? 2 : 3))
            return false;
        SendBank(link, bankAddress, k, bank.data(), slot, sectorNumber);
        if (exhausted)
            break;
        bankAddress += k;
        slot ^= 1;
    }

    if (!waitUntilClear(link, BankBusy[0], 4) || !waitUntilClear(link, BankBusy[1], 5))
        return false;

    link.Sleep(200ms);
    BootFrame verify = BootFrame::verifyCrc(target);
    if (!link.Transact(verify)) {
        out.LogLine(QStringLiteral("CRC не ответил"));
        return false;
    }
    return awaitVerdict(link);
}
