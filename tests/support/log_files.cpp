/*
 * Reads the logger's output back for tests. Names are sorted by name, which for these dated names
 * also sorts them by start time. Lines are split on carriage returns, and texts drop the time
 * stamp. ScopedLogger moves the process's current directory to the log directory while the logger
 * runs, because the logger creates its files there.
 */
#include "tests/support/log_files.h"

#include "support/logger.h"

#include <QDir>
#include <QFile>

namespace vq::test
{

QStringList logFileNames(const QString &dir)
{
    QStringList names = QDir(dir).entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name);
    return names;
}

QStringList logFileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    // Without this chop, "a\rb\r" would split into three parts with an empty last one; an empty
    // file gives an empty list.
    if (text.endsWith(u'\r'))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split(u'\r');
}

QStringList allLogLines(const QString &dir)
{
    QStringList lines;
    for (const QString &name : logFileNames(dir))
        lines += logFileLines(QDir(dir).filePath(name));
    return lines;
}

QStringList allLogTexts(const QString &dir)
{
    QStringList texts;
    for (const QString &line : allLogLines(dir))
        texts.append(line.mid(14));
    return texts;
}

ScopedLogger::ScopedLogger(const QString &dir) : m_dir(dir), m_previousDir(QDir::currentPath())
{
    QDir().mkpath(dir);
    QDir::setCurrent(dir);
    StartLogger();
}

ScopedLogger::~ScopedLogger()
{
    StopLogger();
    QDir::setCurrent(m_previousDir);
}

QStringList ScopedLogger::texts()
{
    // The restart begins a new file, so the texts can span several files; allLogTexts reads them
    // all in name order.
    StopLogger(); // writes what is queued
    StartLogger();
    return allLogTexts(m_dir);
}

} // namespace vq::test
