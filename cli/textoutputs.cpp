#include "textoutputs.h"

#include "console.h"

namespace quillmar {

void TextOutputs::LogLine(const QString &text)
{
    if (!m_quiet)
        m_console.out(m_prefixed ? m_port + QStringLiteral(": ") + text : text);
}

} // namespace quillmar
