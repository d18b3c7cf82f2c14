#include "engine/interval_saver.h"

#include "engine/config_document.h"
#include "engine/data_file.h"
#include "engine/engine_events.h"
#include "engine/engine_timing.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "platform/safe_files.h"
#include "support/logger.h"
#include "support/utils.h"

#include <atomic>
#include <map>
#include <mutex>

const QString TIntervalSaver::NotConnectedText = QStringLiteral("VQ not connected");

struct TIntervalSaver::Files {
    std::shared_ptr<vq::XmlDataFile> doc; // the XML file of the last save, kept so that the next
                                          // save need not parse it again
    QString lastFailure;                  // reported once until it changes
    std::atomic<int> failedSaves{0};      // not yet made due again by the tick
};

namespace
{

// The value as "%5.1f", for a connected sensor.
QString valueText(TVQ *sensor)
{
    return vq::formatFloat(sensor->FTemperature, 5, 1);
}

// Savers that write the same file (a "TXT" and a "TXTX" saver with default names, an "XML" and
// an "XMLWA" one, or paths that name one file through links or mounts) take turns, as they did in
// the tick.
std::shared_ptr<std::mutex> fileTurn(const vq::DataFileKey &file)
{
    // Never destroyed: a save left behind at the stop may still come here while the program
    // ends.
    static auto &mutex = *new std::mutex;
    static auto &turns = *new std::map<vq::DataFileKey, std::weak_ptr<std::mutex>>;
    std::lock_guard lock(mutex);
    std::shared_ptr<std::mutex> turn = turns[file].lock();
    if (!turn) {
        turn = std::make_shared<std::mutex>();
        turns[file] = turn;
    }
    std::erase_if(turns, [](const auto &entry) { return entry.second.expired(); });
    return turn;
}

// "rewrite" counts only for a file that exists; a text that is no number fails that save.
bool rewriteSet(const vq::SaveOrder &order)
{
    if (order.rewriteError)
        std::rethrow_exception(order.rewriteError);
    return order.rewrite;
}

// A "rewrite" file is replaced whole, so a failure or a kill leaves the old one.
void saveText(const vq::DataPlace &place, const vq::SaveOrder &order, const QByteArray &bytes,
              const vq::WriteAbandoned &abandoned)
{
    if (vq::fileExists(place) && rewriteSet(order))
        vq::replaceFileContent(place, order.path, bytes, &abandoned);
    else
        vq::appendToFile(place, order.path, bytes, &abandoned);
}

// A field of the file: an attribute ("XML") or a child element ("XMLWA").
using PutField = void (*)(xmlNodePtr, const char *, const QString &);

void saveXml(TIntervalSaver::Files &files, const vq::SaveOrder &order, const vq::DataPlace &place,
             PutField put, const vq::WriteAbandoned &abandoned)
{
    if (!files.doc || files.doc->key() != place.key)
        files.doc = vq::XmlDataFile::forFile(place.key);
    files.doc->append(
        place,
        [&](xmlNodePtr root) {
            put(root, "caption", order.caption);
            put(root, "date", order.date);
        },
        [&](xmlNodePtr data) {
            put(data, "time", order.time);
            if (order.value)
                put(data, "value", *order.value);
            else
                put(data, "error", TIntervalSaver::NotConnectedText);
        },
        &abandoned);
}

void writeSave(TIntervalSaver::Files &files, const vq::SaveOrder &order,
               const vq::WriteAbandoned &abandoned)
{
    // One level only, and never through another user's link; a failure shows later, when the
    // file cannot be written.
    if (!order.directory.isEmpty())
        vq::makeDataDirectory(order.directory);

    const bool xml = order.type == QLatin1String("XML");
    const bool xmlWa = order.type == QLatin1String("XMLWA");
    const bool txt = order.type == QLatin1String("TXT");
    if (!xml && !xmlWa && !txt && order.type != QLatin1String("TXTX")) {
        if (order.debug)
            vq::WriteLog(u'[' + order.caption +
                         QStringLiteral("] Save to file error - unknown type"));
        return;
    }
    // One file, one turn and one kept document, whatever path names it; every step of the save
    // in the folder walked here.
    const vq::DataPlace place = vq::holdDataPath(order.path);
    {
        const std::shared_ptr<std::mutex> turn = fileTurn(place.key);
        std::lock_guard lock(*turn);
        if (abandoned)
            return; // the turn came after the stop: nothing more of this save
        if (xml || xmlWa)
            saveXml(files, order, place, xml ? vq::setAttribute : vq::appendTextElement,
                    abandoned);
        else
            saveText(place, order, txt ? order.text + "\r\n" : order.text, abandoned);
    }
    if (order.debug && !abandoned)
        vq::WriteLog(u'[' + order.caption + QStringLiteral("] > Save to file \"") + order.path +
                     QStringLiteral("\" (") + order.caption + u')');
}

// A save on the worker. A failure is logged as a failing tick was, once until it changes, and
// leaves the save's grid point due again; an abandoned save logs nothing more.
void runSave(TIntervalSaver::Files &files, const vq::SaveOrder &order,
             const vq::WriteAbandoned &abandoned)
{
    QString failure;
    try {
        writeSave(files, order, abandoned);
    } catch (...) {
        failure = vq::currentExceptionMessage();
    }
    if (abandoned)
        return;
    if (!failure.isEmpty()) {
        ++files.failedSaves;
        if (order.debug || failure != files.lastFailure)
            vq::WriteLog(u'[' + order.caption + QStringLiteral("] ! Tick exception - ") + failure);
    }
    files.lastFailure = failure;
}

} // namespace

TIntervalSaver::TIntervalSaver(TVQ *sensor, xmlNodePtr node)
    : TIntervalItem(sensor, node), FFiles(std::make_shared<Files>())
{
}

TIntervalSaver::~TIntervalSaver() = default;

void TIntervalSaver::Tick(TVQ *sensor)
{
    FLastRun -= FInterval * FFiles->failedSaves.exchange(0);
    TIntervalItem::Tick(sensor);
}

bool TIntervalSaver::Execute(TVQ *sensor)
{
    if (!FNode)
        return false;
    vq::SaveOrder order = TakeSave(sensor);
    const QString caption = order.caption;
    const QString what = QStringLiteral("Save to file \"") + order.path + u'"';
    FWorker.post(caption, what,
                 [files = FFiles, order = std::move(order)](const vq::WriteAbandoned &abandoned) {
                     runSave(*files, order, abandoned);
                 });
    return false;
}

vq::SaveOrder TIntervalSaver::TakeSave(TVQ *sensor)
{
    vq::SaveOrder order;
    const vq::TDateTime now = vq::EngineNow();
    order.caption = sensor->GetCaption();
    order.debug = DebugMode;
    if (vq::hasAttribute(FNode, QStringLiteral("type")))
        order.type = vq::upperAscii(vq::attributeText(FNode, QStringLiteral("type")));
    if (order.type.isEmpty())
        order.type = QStringLiteral("XML");
    order.directory = GetDirectory();
    order.path = FilePath(sensor, order.type, now);
    if (order.type == QLatin1String("TXT") || order.type == QLatin1String("TXTX")) {
        order.text = LineText(sensor, now).toLocal8Bit();
        // Any text that reads as the number 1 in the locale's format ("1", "01", " 1 ", "1.0").
        if (vq::hasAttribute(FNode, QStringLiteral("rewrite"))) {
            try {
                order.rewrite =
                    vq::strToNumber(vq::attributeText(FNode, QStringLiteral("rewrite"))) == 1.0;
            } catch (...) {
                order.rewriteError = std::current_exception();
            }
        }
    } else if (order.type == QLatin1String("XML") || order.type == QLatin1String("XMLWA")) {
        order.date = vq::FormatDateTime(QStringLiteral("ddddd"), now);
        order.time = vq::FormatDateTime(QStringLiteral("hh:nn"), now);
        if (sensor->IsConnected())
            order.value = valueText(sensor).trimmed();
    }
    return order;
}

void TIntervalSaver::WriteSave(const vq::SaveOrder &order)
{
    const vq::WriteAbandoned never{false};
    writeSave(*FFiles, order, never);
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
    return vq::ReadXmlAttribute(FNode, QStringLiteral("directory"), QString()).toString();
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
