#pragma once

#include "portproblem.h"

#include <QString>

namespace quillmar {

// A port problem as quillmar-flash says it on stderr (after its name): one
// English line that names the port once, and what to do where that is known.
QString PortProblemText(const PortProblem &problem);

} // namespace quillmar
