#pragma once

#include <QString>

#include <sys/types.h>

namespace quillmar {

// A small text file such as a lock file or a /proc entry, whole; empty when it
// cannot be read.
QString ReadText(const QString &path);

// A process's name as procDirectory (/proc) shows it; empty when unknown.
QString ProcessName(const QString &procDirectory, pid_t pid);

bool ProcessAlive(const QString &procDirectory, pid_t pid);

} // namespace quillmar
