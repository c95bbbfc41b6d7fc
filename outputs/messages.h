#pragma once

#include <QString>

namespace quillmar {

// An error message as the error box shows it: a full stop is added unless the
// message is empty or already ends in "." or a character that sorts before it
// in the 8-bit code (space, quotes and most punctuation).
inline QString WithFullStop(const QString &message)
{
    if (message.isEmpty() || message.back().unicode() <= u'.')
        return message;
    return message + u'.';
}

} // namespace quillmar
