/*
 * Prints log messages to the console unless quiet.
 */
#include "textoutputs.h"

#include "console.h"

namespace quillmar {

void TextOutputs::LogLine(const LogMessage &message)
{
    // Called even when quiet, which mutes only the printing.
    heard(message);
    if (!m_quiet)
        m_console.out(linePrefix() + message.text);
}

} // namespace quillmar
