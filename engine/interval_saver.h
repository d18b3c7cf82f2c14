#pragma once

#include "engine/interval_item.h"

#include <memory>

namespace vq
{
class XmlDataFile;
}

// Adds the sensor's value to a dated data file at each interval, in one of the formats "XML",
// "XMLWA" (UTF-8 XML documents with the root "VQ" and one "data" element per save), "TXT" (one
// line per save) and "TXTX" (text appended without line ends). Every setting is read from the
// "SAVE" element at each save; errors pass on to the tick.
class TIntervalSaver : public TIntervalItem
{
    Q_OBJECT
public:
    TIntervalSaver(TVQ *sensor, xmlNodePtr node);
    ~TIntervalSaver() override;

    // Always false.
    bool Execute(TVQ *sensor) override;

    // The "directory" prefix, after creating that directory (one level) when it is missing.
    QString GetDirectory();
    // The file path of a save at the given time: directory + base name + extension.
    QString FilePath(TVQ *sensor, const QString &type, vq::TDateTime now);

    void SaveXml(TVQ *sensor, const QString &path, vq::TDateTime now);
    void SaveXmlWa(TVQ *sensor, const QString &path, vq::TDateTime now);
    void SaveTxt(TVQ *sensor, const QString &path, vq::TDateTime now);
    void SaveTxtx(TVQ *sensor, const QString &path, vq::TDateTime now);

    static const QString NotConnectedText;

private:
    QString LineText(TVQ *sensor, vq::TDateTime now);
    bool RewriteSet();
    // A field of the file: an attribute ("XML") or a child element ("XMLWA").
    using PutField = void (*)(xmlNodePtr, const char *, const QString &);
    void AppendXml(TVQ *sensor, const QString &path, vq::TDateTime now, PutField put);

    // The XML file of the last save, kept so that the next save need not parse it again.
    std::shared_ptr<vq::XmlDataFile> FDoc;
};
