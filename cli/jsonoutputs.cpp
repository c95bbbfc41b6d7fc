/*
 * Writes an update's course as JSON events on stdout, one object a line. The overrides let
 * FlashOutputs keep its state and its stderr lines, then build their fields and pass them to
 * emitEvent(), which adds the port when several updates run at once. Quiet drops the events but
 * not the result, which is written for each attempt that ends.
 */
#include "jsonoutputs.h"

#include "console.h"
#include "flashrecord.h"
#include "image.h"
#include "resultline.h"

#include <QJsonObject>

namespace quillmar {

void JsonOutputs::LogLine(const LogMessage &message)
{
    // Comes before the quiet test because the step meter and the closed-port state depend on each
    // log line, shown or not.
    heard(message);
    if (m_quiet)
        return;
    QJsonObject fields{{QStringLiteral("code"), QString(message.code)}, {QStringLiteral("text"), message.text}};
    // insert() replaces a key already there, so a message field named code or text would take the
    // place of the one set above.
    for (const LogField &field : message.fields)
        fields.insert(QString(field.name), QJsonValue::fromVariant(field.value));
    emitEvent(QStringLiteral("log"), fields);
}

void JsonOutputs::portOpened(const QString &portName)
{
    FlashOutputs::portOpened(portName);
    if (!m_quiet)
        emitEvent(QStringLiteral("port"), {{QStringLiteral("port"), portName}, {QStringLiteral("serial"), m_serial}});
}

void JsonOutputs::imageLoaded(const Image &image)
{
    if (!m_quiet)
        emitEvent(QStringLiteral("load"),
                  {{QStringLiteral("bytes"), qint64(image.ImageSize)},
                   {QStringLiteral("crc"), QString::number(image.ImageCrc, 16).rightJustified(4, u'0').toUpper()},
                   {QStringLiteral("sha256"), Sha256Hex(QByteArrayView(image.data(), qsizetype(image.ImageSize)))}});
}

void JsonOutputs::attemptEnded(const AttemptReport &report, bool retrying)
{
    // Taken before the base call, which clears the lost frame; afterwards the result could no
    // longer name it as the cause.
    const AttemptReport told = withCause(report);
    FlashOutputs::attemptEnded(report, retrying);
    QJsonObject fields = ResultFields(told, !retrying);
    // The caller's fields go in last and win over a result field of the same name.
    for (auto it = m_resultFields.begin(); it != m_resultFields.end(); ++it)
        fields.insert(it.key(), it.value());
    emitEvent(QStringLiteral("result"), fields);
}

void JsonOutputs::setResultFields(const QJsonObject &fields)
{
    m_resultFields = fields;
}

void JsonOutputs::event(const QString &name, const QJsonObject &fields)
{
    if (!m_quiet)
        emitEvent(name, fields);
}

QByteArray JsonOutputs::line(const QString &event, const QJsonObject &fields)
{
    return EventLine(event, fields);
}

void JsonOutputs::progressed(qint32 done, qint32 total)
{
    // No quiet test is needed: changed() returns before calling this when quiet, and also when
    // progress is off.
    FlashOutputs::progressed(done, total);
    emitEvent(QStringLiteral("progress"), {{QStringLiteral("done"), done}, {QStringLiteral("total"), total}});
}

void JsonOutputs::stepped(const PlannedStep &step, qint32 done)
{
    if (m_quiet)
        return;
    // Rounded to one decimal: a share of 0.1754 becomes 175.4, then 175, then 17.5.
    QJsonObject fields{{QStringLiteral("step"), QString(UpdateStepWord(step.step))},
                       {QStringLiteral("percent"), std::round(double(done) * 1000 / StepMeter::kWhole) / 10}};
    if (step.bank > 0)
        fields.insert(QStringLiteral("bank"), step.bank);
    emitEvent(QStringLiteral("step"), fields);
}

void JsonOutputs::emitEvent(const QString &event, QJsonObject fields)
{
    // The prefix names the slot's first port; an event that names the port
    // it speaks of (an adapter plugged back in under a new name) keeps it.
    if (m_prefixed && !fields.contains(QStringLiteral("port")))
        fields.insert(QStringLiteral("port"), m_port);
    m_console.out(QString::fromUtf8(line(event, fields)));
}

} // namespace quillmar
