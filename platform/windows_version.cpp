/*
 * Holds one optional version record behind a mutex: GetVersionEx copies it out or returns false
 * when none is set, and setVersionForTesting replaces or clears it.
 */
#include "platform/windows_version.h"

#include <mutex>
#include <optional>

namespace vq
{

namespace
{
std::mutex versionMutex;
std::optional<OSVersionInfo> testVersion;
} // namespace

bool GetVersionEx(OSVersionInfo &info)
{
    std::lock_guard lock(versionMutex);
    if (!testVersion)
        return false;
    info = *testVersion;
    return true;
}

void setVersionForTesting(const OSVersionInfo *info)
{
    std::lock_guard lock(versionMutex);
    if (info)
        testVersion = *info;
    else
        testVersion.reset();
}

} // namespace vq
