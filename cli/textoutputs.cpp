#include "textoutputs.h"

#include "console.h"

namespace quillmar {

void TextOutputs::LogLine(const QString &text)
{
    if (!m_quiet)
        m_console.out(linePrefix() + text);
}

} // namespace quillmar
