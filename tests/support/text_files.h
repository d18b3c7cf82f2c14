#pragma once

#include <QString>
#include <QStringList>

namespace vq::test
{

// The lines of a text file without their line feeds; empty when the file cannot be read.
QStringList readTextLines(const QString &path);

} // namespace vq::test
