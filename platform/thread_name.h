#pragma once

#include <QString>

namespace vq {

// Names the calling thread for debuggers and ps/top (cut to the kernel's 15 bytes).
void setCurrentThreadName(const QString &name);

} // namespace vq
