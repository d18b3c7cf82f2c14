#pragma once

#include "engine/interval_item.h"
#include "engine/save_worker.h"

#include <QByteArray>
#include <exception>
#include <memory>
#include <optional>

namespace vq
{

// One save as the tick takes it under the engine lock: every text and setting the file work
// needs, and nothing of the engine.
struct SaveOrder {
    QString caption;
    QString type;      // upper-cased; a type other than the four saves nothing
    QString directory; // made (one level) before the save when missing
    QString path;
    bool debug = false;
    QByteArray text; // "TXT", "TXTX": the line in the ANSI code page ("TXT" adds CR LF)
    bool rewrite = false;
    std::exception_ptr rewriteError; // a "rewrite" that is no number: raised when the file exists
    QString date;                    // "XML", "XMLWA": the new root's date, the entry's time
    QString time;
    std::optional<QString> value; // none: the sensor is not connected
};

} // namespace vq

// Adds the sensor's value to a dated data file at each interval, in one of the formats "XML",
// "XMLWA" (UTF-8 XML documents with the root "VQ" and one "data" element per save), "TXT" (one
// line per save) and "TXTX" (text appended without line ends). Every setting is read from the
// "SAVE" element at each save. The tick takes the save under the engine lock; the file work runs
// on the saver's own worker, which reports a failure in the log and makes its grid point due again.
class TIntervalSaver : public TIntervalItem
{
    Q_OBJECT
public:
    TIntervalSaver(TVQ *sensor, xmlNodePtr node);
    ~TIntervalSaver() override;

    // First makes the grid points of failed saves due again, as a save that raised in the tick
    // would have left them; then as TIntervalItem::Tick.
    void Tick(TVQ *sensor) override;
    // Takes the save and hands it to the worker; always false.
    bool Execute(TVQ *sensor) override;

    // What a save at this moment writes (engine lock).
    vq::SaveOrder TakeSave(TVQ *sensor);
    // Writes a save as the worker does, in the calling thread; raises what the save raises. For
    // callers that run the file work themselves while the worker is idle.
    void WriteSave(const vq::SaveOrder &order);

    // The "directory" prefix; the save makes that directory (one level) when it is missing.
    QString GetDirectory();
    // The file path of a save at the given time: directory + base name + extension.
    QString FilePath(TVQ *sensor, const QString &type, vq::TDateTime now);

    static const QString NotConnectedText;

    // What the worker keeps from one save to the next.
    struct Files;

private:
    QString LineText(TVQ *sensor, vq::TDateTime now);

    std::shared_ptr<Files> FFiles;
    vq::SaveWorker FWorker;
};
