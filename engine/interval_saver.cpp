#include "engine/interval_saver.h"

#include "engine/config_document.h"
#include "engine/data_file.h"
#include "engine/engine_timing.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "support/logger.h"
#include "support/utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

const QString TIntervalSaver::NotConnectedText = QStringLiteral("VQ not connected");

namespace
{

// The value as "%5.1f", for a connected sensor.
QString valueText(const TVQ *sensor)
{
    return vq::formatFloat(sensor->FTemperature, 5, 1);
}

} // namespace

TIntervalSaver::TIntervalSaver(TVQ *sensor, xmlNodePtr node) : TIntervalItem(sensor, node) {}

TIntervalSaver::~TIntervalSaver() = default;

bool TIntervalSaver::Execute(TVQ *sensor)
{
    if (!FNode)
        return false;
    const vq::TDateTime now = vq::EngineNow();
    QString type;
    if (vq::hasAttribute(FNode, QStringLiteral("type")))
        type = vq::upperAscii(vq::attributeText(FNode, QStringLiteral("type")));
    if (type.isEmpty())
        type = QStringLiteral("XML");
    const QString path = FilePath(sensor, type, now);

    if (type == QLatin1String("XML")) {
        SaveXml(sensor, path, now);
    } else if (type == QLatin1String("XMLWA")) {
        SaveXmlWa(sensor, path, now);
    } else if (type == QLatin1String("TXT")) {
        SaveTxt(sensor, path, now);
    } else if (type == QLatin1String("TXTX")) {
        SaveTxtx(sensor, path, now);
    } else {
        if (DebugMode)
            vq::WriteLog(u'[' + sensor->GetCaption() +
                         QStringLiteral("] Save to file error - unknown type"));
        return false;
    }
    if (DebugMode)
        vq::WriteLog(u'[' + sensor->GetCaption() + QStringLiteral("] > Save to file \"") + path +
                     QStringLiteral("\" (") + sensor->GetCaption() + u')');
    return false;
}

QString TIntervalSaver::FilePath(TVQ *sensor, const QString &type, vq::TDateTime now)
{
    QString name;
    if (vq::hasAttribute(FNode, QStringLiteral("filename")))
        name = vq::attributeText(FNode, QStringLiteral("filename"));
    else
        name = vq::FormatDateTime(QStringLiteral("yyyymmdd"), now) + sensor->GetCaption();
    if (vq::hasAttribute(FNode, QStringLiteral("extension")))
        name += u'.' + vq::attributeText(FNode, QStringLiteral("extension"));
    else if (type == QLatin1String("TXT") || type == QLatin1String("TXTX"))
        name += QStringLiteral(".txt");
    else
        name += QStringLiteral(".xml");
    return GetDirectory() + name;
}

QString TIntervalSaver::GetDirectory()
{
    const QString dir =
        vq::ReadXmlAttribute(FNode, QStringLiteral("directory"), QString()).toString();
    // One level only; a failure shows later, when the file cannot be written.
    if (!dir.isEmpty() && !QFileInfo(dir).isDir())
        QDir().mkdir(dir);
    return dir;
}

QString TIntervalSaver::LineText(TVQ *sensor, vq::TDateTime now)
{
    const QString templ = vq::ReadCDataText(FNode);
    if (!templ.isEmpty())
        return FormatTemplate(templ, sensor);
    if (!sensor->IsConnected())
        return NotConnectedText;
    return vq::FormatDateTime(QStringLiteral("c"), now) + u'\t' + valueText(sensor);
}

bool TIntervalSaver::RewriteSet()
{
    // Any text that reads as the number 1 in the locale's format ("1", "01", " 1 ", "1.0").
    if (!vq::hasAttribute(FNode, QStringLiteral("rewrite")))
        return false;
    return vq::strToNumber(vq::attributeText(FNode, QStringLiteral("rewrite"))) == 1.0;
}

void TIntervalSaver::SaveTxt(TVQ *sensor, const QString &path, vq::TDateTime now)
{
    const QString line = LineText(sensor, now);
    const bool startAnew = !vq::fileExists(path) || RewriteSet();
    vq::appendToFile(path, line.toLocal8Bit() + "\r\n", startAnew);
}

void TIntervalSaver::SaveTxtx(TVQ *sensor, const QString &path, vq::TDateTime now)
{
    const bool rewrite = vq::fileExists(path) && RewriteSet();
    if (rewrite)
        QFile::remove(path);
    const QString text = LineText(sensor, now);
    // Could not delete it: move it aside (ignored when the "~" name is taken).
    if (rewrite && vq::fileExists(path))
        QFile::rename(path, path + u'~');
    vq::appendToFile(path, text.toLocal8Bit());
}

void TIntervalSaver::AppendXml(TVQ *sensor, const QString &path, vq::TDateTime now, PutField put)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (!FDoc || FDoc->path() != absolute)
        FDoc = vq::XmlDataFile::forPath(absolute);
    FDoc->append(
        [&](xmlNodePtr root) {
            put(root, "caption", sensor->GetCaption());
            put(root, "date", vq::FormatDateTime(QStringLiteral("ddddd"), now));
        },
        [&](xmlNodePtr data) {
            put(data, "time", vq::FormatDateTime(QStringLiteral("hh:nn"), now));
            if (sensor->IsConnected())
                put(data, "value", valueText(sensor).trimmed());
            else
                put(data, "error", NotConnectedText);
        });
}

void TIntervalSaver::SaveXml(TVQ *sensor, const QString &path, vq::TDateTime now)
{
    AppendXml(sensor, path, now, vq::setAttribute);
}

void TIntervalSaver::SaveXmlWa(TVQ *sensor, const QString &path, vq::TDateTime now)
{
    AppendXml(sensor, path, now, vq::appendTextElement);
}
