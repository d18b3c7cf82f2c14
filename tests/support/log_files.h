#pragma once

// Reads the logger's dated files ("yyyy-mm-dd hh_nn_ss_zzz.txt") from a directory, for tests of
// the logger and of everything that logs.

#include <QString>
#include <QStringList>

namespace vq::test
{

// The log files in dir, oldest name first.
QStringList logFileNames(const QString &dir);
// The lines of one file, each without its carriage return.
QStringList logFileLines(const QString &path);
// The lines of every file in dir, in file-name order.
QStringList allLogLines(const QString &dir);
// The texts of allLogLines (the part after "HH:NN:SS.zzz; ").
QStringList allLogTexts(const QString &dir);

// The logger writes into dir for the life of the object: it writes to the current directory,
// which the object moves there and back.
class ScopedLogger
{
public:
    explicit ScopedLogger(const QString &dir);
    ~ScopedLogger();
    ScopedLogger(const ScopedLogger &) = delete;
    ScopedLogger &operator=(const ScopedLogger &) = delete;

    // allLogTexts of the directory, once the lines queued so far are written.
    QStringList texts();

private:
    QString m_dir;
    QString m_previousDir;
};

} // namespace vq::test
