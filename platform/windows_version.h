#pragma once

#include <QByteArray>

namespace vq
{

// The fields of the Windows version record that choose a Windows name.
struct OSVersionInfo {
    quint32 platformId = 0; // 0 Win32s, 1 the 9x line, 2 the NT line
    quint32 majorVersion = 0;
    quint32 minorVersion = 0;
    QByteArray csdVersion; // the service-pack text
};

// The version query. This system is not Windows: it reports no version (false), unless a test
// has put one in place.
bool GetVersionEx(OSVersionInfo &info);

// Tests only: the version the query reports from now on; nullptr restores "no version".
void setVersionForTesting(const OSVersionInfo *info);

} // namespace vq
