#pragma once

// A small tmpfs mounted on a directory of a test's sandbox, which the test fills to its last byte
// to see how a writer behaves on a full disk. Mounting needs root; where it cannot mount, the
// test skips with the reason:
//
//   FullDisk disk(sandbox->registryRoot());
//   if (!disk.mounted())
//       GTEST_SKIP() << disk.skipReason();
//   ... write what must be there ...
//   disk.fill();

#include "tests/support/text_files.h"

#include <QString>

namespace vq::test
{

class FullDisk
{
public:
    // Mounts a tmpfs of `size` bytes on dir (created when missing); unmounted when destroyed.
    explicit FullDisk(const QString &dir, qint64 size = 256 * 1024);
    ~FullDisk();
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    bool mounted() const { return m_mounted; }
    QString skipReason() const { return m_skipReason; }

    // Fills the file system with a file of its own until not one byte more fits.
    void fill();
    // Frees `bytes` of that file again (the file system frees whole pages).
    void release(qint64 bytes);

private:
    QString m_dir;
    QString m_skipReason;
    bool m_mounted = false;
    int m_filler = -1;
    qint64 m_filled = 0;
};

} // namespace vq::test
