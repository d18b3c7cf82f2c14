// One XML save as the day's file grows: 1,440 entries (a day at one minute) and 86,400 (a day at
// one tick). "Kept" is the usual case, where the saver still holds what it wrote last; "Loaded"
// parses the file first (the first save after a start, or a file changed by another writer).

#include "engine/config_document.h"
#include "engine/interval_saver.h"
#include "engine/sensor.h"

#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>

namespace
{

const QByteArray Entry = "<data time=\"14:05\" value=\"22.5\"></data>";

struct Fixture {
    explicit Fixture(int entries)
    {
        qputenv("VQ_DOSDEVICES", dir.filePath("dosdevices").toUtf8());
        path = dir.filePath("day.xml");
        const QByteArray xml = "<root><VQ comport=\"300\" caption=\"Hall\"><SAVE filename=\"day\" "
                               "directory=\"" +
                               dir.path().toUtf8() + "/\"/></VQ></root>";
        config = vq::ConfigDocument::loadMemory(xml);
        xmlNodePtr vqNode = config->documentElement()->children;
        sensor = std::make_unique<TVQ>(nullptr, vqNode);
        sensor->FValid = true;
        sensor->FTemperature = 22.5f;
        saveNode = vqNode->children;

        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                   "<VQ caption=\"Hall\" date=\"5.1.2024\">" +
                   Entry.repeated(entries) + "</VQ>\r\n");
    }

    TIntervalSaver *newSaver() { return new TIntervalSaver(sensor.get(), saveNode); }
    // The save's file work, in this thread.
    void save(TIntervalSaver *saver) { saver->WriteSave(saver->TakeSave(sensor.get())); }

    QTemporaryDir dir;
    QString path;
    std::unique_ptr<vq::ConfigDocument> config;
    std::unique_ptr<TVQ> sensor;
    xmlNodePtr saveNode = nullptr;
};

void XmlSaveKept(benchmark::State &state)
{
    Fixture f(int(state.range(0)));
    std::unique_ptr<TIntervalSaver> saver(f.newSaver());
    f.save(saver.get()); // the first save loads the file
    for (auto _ : state)
        f.save(saver.get());
    state.counters["bytes"] = double(QFile(f.path).size());
}

void XmlSaveLoaded(benchmark::State &state)
{
    Fixture f(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<TIntervalSaver> saver(f.newSaver());
        state.ResumeTiming();
        f.save(saver.get());
    }
    state.counters["bytes"] = double(QFile(f.path).size());
}

BENCHMARK(XmlSaveKept)->Arg(1440)->Arg(86400)->Unit(benchmark::kMillisecond);
BENCHMARK(XmlSaveLoaded)->Arg(1440)->Arg(86400)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
