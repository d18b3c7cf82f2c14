/*
 * Provides small file helpers for tests: reading a file as lines or as raw bytes through QFile,
 * and moving a path's access and modification times one hour before now with utimensat.
 */
#include "tests/support/text_files.h"

#include <QFile>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace vq::test
{

QStringList readTextLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        // Only the LF is dropped; a CR before it stays in the line.
        if (line.endsWith('\n'))
            line.chop(1);
        lines.append(QString::fromUtf8(line));
    }
    return lines;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool setTimesAnHourBack(const QString &path)
{
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    // times[0] is the access time and times[1] the modification time; both get now minus 3600 s.
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) ==
           0;
}

} // namespace vq::test
