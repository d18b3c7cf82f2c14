/*
 * Gives a test a tiny tmpfs mounted on a directory so that writers there run into ENOSPC. The
 * constructor mounts only under effective root and otherwise records a skip reason. fill appends
 * to a hidden filler file until the kernel refuses any more bytes, and release truncates that file
 * to give room back. Both share the filler descriptor and the running count m_filled, so release
 * needs an earlier fill. The destructor closes the filler before detaching the mount.
 */
#include "tests/support/full_disk.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

namespace vq::test
{

FullDisk::FullDisk(const QString &dir, qint64 size) : m_dir(dir)
{
    if (::geteuid() != 0) {
        m_skipReason = QStringLiteral("mounting a small tmpfs for a full disk needs root");
        return;
    }
    QDir().mkpath(dir);
    const QByteArray options = "size=" + QByteArray::number(size) + ",mode=0755";
    // MS_NOSUID and MS_NODEV keep set-user-id bits and device files inert on the mount; the size
    // option caps the tmpfs, 256 KiB by default.
    if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData()) != 0) {
        m_skipReason = QStringLiteral("cannot mount a tmpfs on %1: %2")
                           .arg(dir, QString::fromLocal8Bit(strerror(errno)));
        return;
    }
    m_mounted = true;
}

FullDisk::~FullDisk()
{
    if (m_filler >= 0)
        ::close(m_filler);
    // MNT_DETACH unmounts even while something on the mount is still open; a failure is recorded
    // as a test failure, not thrown from the destructor.
    if (m_mounted && ::umount2(QFile::encodeName(m_dir).constData(), MNT_DETACH) != 0)
        ADD_FAILURE() << "cannot unmount " << m_dir.toStdString() << ": " << strerror(errno);
}

void FullDisk::fill()
{
    ASSERT_TRUE(m_mounted);
    // The filler is opened once, so a fill after a release appends to the same file.
    if (m_filler < 0) {
        m_filler = ::open(QFile::encodeName(m_dir + QStringLiteral("/.filler")).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(m_filler, 0) << strerror(errno);
    }
    // Large pieces first, then single bytes into the last page.
    const QByteArray block(64 * 1024, 'f');
    // The piece halves each round, 65536, 32768, ... 1, and each size is written until ENOSPC, so
    // the last partial page is filled byte by byte.
    for (qsizetype piece = block.size(); piece > 0; piece /= 2) {
        for (;;) {
            const ssize_t n = ::write(m_filler, block.constData(), size_t(piece));
            if (n > 0) {
                m_filled += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // A zero write or any error other than ENOSPC fails the test, and the assertion
            // returns from fill.
            ASSERT_TRUE(n < 0 && errno == ENOSPC) << strerror(errno);
            break;
        }
    }
}

void FullDisk::release(qint64 bytes)
{
    ASSERT_GE(m_filler, 0);
    // Clamped at zero: with 100000 bytes filled, releasing 65536 leaves 34464, and releasing more
    // leaves 0.
    m_filled = qMax<qint64>(0, m_filled - bytes);
    ASSERT_EQ(::ftruncate(m_filler, off_t(m_filled)), 0) << strerror(errno);
}

} // namespace vq::test
