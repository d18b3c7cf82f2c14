#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vq::test
{

// The lines of a text file without their line feeds; empty when the file cannot be read.
QStringList readTextLines(const QString &path);

// The whole file, or a null QByteArray when it cannot be read.
QByteArray fileBytes(const QString &path);

// Sets the times of path itself (a link is not followed) an hour back, as a write killed long ago
// left them. False when they cannot be set.
bool setTimesAnHourBack(const QString &path);

} // namespace vq::test
