#pragma once

#include <QString>
#include <libxml/tree.h>

// The Windows name of the running version ("95", "XP", ...); empty where there is none, as on
// this system.
QString GetOSName();

// Windows needs the shut-down privilege enabled; here the shut-down program checks its own
// rights, so there is nothing to do.
void EnableShutdownPrivilege();

namespace vq
{

// The shut-down flags from the root's "SHUTDOWN" elements: the first whose upper-cased "type"
// equals osName (given upper-cased) wins; else the first "DEFAULT" element; else 12 (power off,
// forced). Raises when an element reached has no "type", or the chosen one no whole "value".
quint32 chooseShutdownFlags(xmlNodePtr root, const QString &osName);

} // namespace vq
