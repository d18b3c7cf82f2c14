// One read and one write of a registry store as it grows: 10, 2,000 and 20,000 keys of one value
// each (about 1 KB, 140 KB and 1.5 MB), and one key of as many values. Both stay linear in the size
// of the store; the smallest shows what a read or write costs beyond the store's own bytes.
#include "platform/registry_store.h"
#include "tests/support/sandbox.h"

#include <QFile>
#include <benchmark/benchmark.h>

namespace
{

const QString Key = QStringLiteral("SOFTWARE\\Korvale\\VQservice");

struct Store {
    // `entries` keys of one value each, or one key of `entries` values.
    Store(int entries, bool oneKey)
    {
        QByteArray text = "Windows Registry Editor Version 5.00\r\n\r\n";
        if (oneKey)
            text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\r\n";
        for (int i = 0; i < entries; ++i) {
            const QByteArray n = QByteArray::number(i);
            if (!oneKey)
                text += "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Key" + n + "]\r\n";
            text += "\"Name" + n + "\"=\"Value " + n + "\"\r\n";
        }
        QFile file(vq::RegistryStore::filePath());
        file.open(QIODevice::WriteOnly);
        file.write(text);
        file.close();
        vq::RegistryStore::writeValue(Key, QStringLiteral("config"),
                                      vq::RegValue::string(QStringLiteral("/etc/vq.xml")));
    }

    vq::test::Sandbox sandbox;
};

void RegistryRead(benchmark::State &state)
{
    Store store(int(state.range(0)), state.range(1) != 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(vq::RegistryStore::readValue(Key, QStringLiteral("config")));
    state.counters["bytes"] = double(QFile(vq::RegistryStore::filePath()).size());
}

void RegistryWrite(benchmark::State &state)
{
    Store store(int(state.range(0)), state.range(1) != 0);
    int n = 0;
    for (auto _ : state) {
        vq::RegistryStore::writeValue(Key, QStringLiteral("config"),
                                      vq::RegValue::string(QString::number(n++)));
    }
    state.counters["bytes"] = double(QFile(vq::RegistryStore::filePath()).size());
}

BENCHMARK(RegistryRead)
    ->ArgsProduct({{10, 2000, 20000}, {0, 1}})
    ->ArgNames({"entries", "oneKey"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RegistryWrite)
    ->ArgsProduct({{10, 2000, 20000}, {0, 1}})
    ->ArgNames({"entries", "oneKey"})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
