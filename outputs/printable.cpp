#include "printable.h"

#include <algorithm>

namespace quillmar {

namespace {

bool IsControl(char16_t u)
{
    return u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0);
}

QString Escaped(const QString &text, bool keepLines)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool lineBreakOrTab = u == u'\t' || u == u'\n' || u == u'\r';
        if (lineBreakOrTab && !keepLines)
            shown += u == u'\t' ? QStringLiteral("\\t") : u == u'\n' ? QStringLiteral("\\n") : QStringLiteral("\\r");
        else if (!lineBreakOrTab && IsControl(u))
            shown += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else if (c.category() == QChar::Other_Format || c.category() == QChar::Separator_Line
                 || c.category() == QChar::Separator_Paragraph)
            // Direction overrides and the like reorder what follows them.
            shown += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

} // namespace

QString Printable(const QString &text)
{
    return Escaped(text, false);
}

QString PrintableKeepingLines(const QString &text)
{
    return Escaped(text, true);
}

bool HoldsControl(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return IsControl(c.unicode()); });
}

} // namespace quillmar
